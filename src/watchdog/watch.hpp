#pragma once
// The one part of the watchdog that differs per system: following the exits
// of the shell's children, and killing those still alive. Each child is
// followed through a handle taken as soon as its id arrives (a pidfd on
// Linux, a kqueue process filter on macOS), so an id the system has since
// given to another process is never signalled.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>

namespace quillora::reaper {

class Watch {
public:
    virtual ~Watch() = default;
    // Begins following the child; false when it has already ended.
    virtual bool add(pid_t pid) = 0;
    // Blocks until the control descriptor can be read or a followed child
    // ends (ended children are forgotten). True when the control descriptor
    // is ready; the errno when waiting failed.
    virtual std::expected<bool, int> wait() = 0;
    // SIGKILL to every followed child that has not ended.
    virtual void kill_remaining() = 0;
    virtual std::size_t followed() const = 0;
};

std::expected<std::unique_ptr<Watch>, int> make_watch(int control_fd);

// Leaves the shell's session and process group (a terminal's Ctrl-C or
// hang-up reaches the whole group) and drops any death signal inherited
// from the shell's spawner: the watchdog has to outlive the shell.
void detach_from_shell();

}  // namespace quillora::reaper
