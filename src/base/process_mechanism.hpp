#pragma once
// Inside the spawner: what spawn_process prepares once, and the one function
// each start mechanism (process_fork_linux.cpp, process_posix_spawn.cpp)
// provides. CMake links exactly one of them.
#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quillora::spawning {

// How the child's 0-2 are filled from the SpawnSpec's descriptors, whatever
// numbers those have. Each slot keeps the shell's own stream (-1), or gets
// from[i] through dup2, which leaves it open across exec; from[i] == i means
// the slot holds it already, open across exec. Every from[i] other than i is
// above 2, so dup2 in slot order never overwrites a source before its turn.
struct StdioPlan {
    int from[3] = {-1, -1, -1};
    // The copies made above 2 for that, close-on-exec; they close once the
    // child has started.
    std::vector<UniqueFd> copies;
};

std::expected<StdioPlan, int> plan_stdio(const int (&fds)[3]);

// Everything the child needs, built before the child exists: between fork and
// exec the child may not allocate or take locks.
struct Prepared {
    std::string program;  // what execve receives
    std::vector<std::string> argv_store;
    std::vector<char*> argv;
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    std::string cwd;
    bool has_cwd = false;
    bool own_group = false;
    StdioPlan stdio;
    sigset_t empty_mask;
    int max_fd = 1024;  // for the close loop when close_range is unavailable
};

std::expected<Prepared, int> prepare(const SpawnSpec& cmd);

// Starts the prepared child; its pid, or the errno of the failed start.
std::expected<pid_t, int> start_prepared(const Prepared& p);

// waitpid through EINTR, without the bookkeeping of wait_child: for a child
// that failed to start, reaped while spawn_process holds its lock.
pid_t waitpid_retrying(pid_t pid, int* status, int options);

}  // namespace quillora::spawning
