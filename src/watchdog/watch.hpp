#pragma once
// The one part of the watchdog that differs per system: following the exits
// of the shell's children, and killing those still alive. Each child is
// followed through a handle taken as soon as its id arrives (a pidfd on
// Linux, a kqueue process filter on macOS), so an id the system has since
// given to another process is never signalled. One type, its members and
// its file (watch_linux.cpp / watch_macos.cpp) chosen by the build.
#include <sys/types.h>

#include <expected>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <set>
#endif

#include "base/fd.hpp"

namespace quillora::watchdog {

class Watch {
public:
    // Follows the control descriptor too; the errno when that fails.
    static std::expected<Watch, int> open(int control_fd);

    // Begins following the child; false when it has already ended.
    bool add(pid_t pid);
    // Blocks until the control descriptor can be read or a followed child
    // ends (ended children are forgotten). True when the control descriptor
    // is ready; the errno when waiting failed.
    std::expected<bool, int> wait();
    // SIGKILL to every followed child that has not ended.
    void kill_remaining();

private:
#if defined(__APPLE__)
    explicit Watch(UniqueFd kq) : kq_(std::move(kq)) {}
    UniqueFd kq_;  // also holds the control descriptor's read filter
    std::set<pid_t> children_;
#else
    explicit Watch(int control_fd) : control_(control_fd) {}
    struct Child {
        pid_t pid;
        UniqueFd fd;
    };
    int control_;
    std::vector<Child> children_;
#endif
};

// Leaves the shell's session and process group (a terminal's Ctrl-C or
// hang-up reaches the whole group) and drops any death signal inherited
// from the shell's spawner: the watchdog has to outlive the shell.
void detach_from_shell();

}  // namespace quillora::watchdog
