// posix_spawn: the mechanism on macOS, and on Linux when the parent-death
// signal is switched off. Only the descriptors the command names reach the
// child: POSIX_SPAWN_CLOEXEC_DEFAULT on macOS, a closefrom file action on
// Linux (glibc 2.34 and later).
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "base/process_mechanism.hpp"

namespace quillora::spawning {

std::expected<pid_t, int> start_prepared(const Prepared& p) {
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) return std::unexpected(rc);
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return std::unexpected(rc);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Group 0: a new one numbered by the child's pid, made before exec.
    if (p.own_group) flags |= POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // The shell may ignore the exit signals to receive them through its run
    // loop instead; a child must not inherit that, or it could not be stopped
    // politely by anyone (nor could what it starts itself).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &p.empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0 && p.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    for (int i = 0; i < 3 && rc == 0; ++i) {
        const int from = p.stdio.from[i];
        if (from >= 0 && from != i) {
            rc = posix_spawn_file_actions_adddup2(&actions, from, i);
        } else {
#if defined(__APPLE__)
            // Every descriptor not named closes (POSIX_SPAWN_CLOEXEC_DEFAULT):
            // the shell's own stream, or one already in its slot, is named.
            rc = posix_spawn_file_actions_addinherit_np(&actions, i);
#endif
        }
    }
#if !defined(__APPLE__)
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (rc == 0 && p.has_cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, p.cwd.c_str());
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, p.program.c_str(), &actions, &attr, p.argv.data(), p.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

}  // namespace quillora::spawning
