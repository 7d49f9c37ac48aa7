// posix_spawn: the mechanism on macOS, and on Linux when the parent-death
// signal is switched off. Only the descriptors the command names reach the
// child: POSIX_SPAWN_CLOEXEC_DEFAULT on macOS, a closefrom file action on
// Linux (glibc 2.34 and later).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

#include "base/fd.hpp"
#include "base/process_mechanism.hpp"

namespace quillora::spawning {

std::expected<pid_t, int> start_prepared(const Prepared& p) {
    // dup2 file actions run in order: a source that sits on another target
    // slot would be overwritten before its turn, so such sources are moved
    // above 2 first (our copies close on exec, so none reaches the child).
    int src[3] = {p.fds[0], p.fds[1], p.fds[2]};
    std::vector<UniqueFd> parked;
    for (int i = 0; i < 3; ++i) {
        if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
            int old = src[i];
            int moved = ::fcntl(old, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return std::unexpected(errno);
            parked.emplace_back(moved);
            for (int j = i; j < 3; ++j)
                if (src[j] == old) src[j] = moved;
        }
    }

    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) return std::unexpected(rc);
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return std::unexpected(rc);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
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
    for (int i = 0; i < 3 && rc == 0; ++i) {
        if (src[i] >= 0 && src[i] != i) {
            rc = posix_spawn_file_actions_adddup2(&actions, src[i], i);
        } else if (src[i] == i) {
            // Our own stream, possibly marked close-on-exec by its owner.
#if defined(__APPLE__)
            rc = posix_spawn_file_actions_addinherit_np(&actions, i);
#else
            int fd_flags = ::fcntl(i, F_GETFD);
            if (fd_flags >= 0 && (fd_flags & FD_CLOEXEC)) {
                int copy = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
                if (copy < 0) {
                    rc = errno;
                } else {
                    parked.emplace_back(copy);
                    rc = posix_spawn_file_actions_adddup2(&actions, copy, i);
                }
            }
#endif
        } else {
#if defined(__APPLE__)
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
