// Linux: one pidfd per child, all polled together with the control pipe.
#include "watchdog/watch.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/process.hpp"

namespace quillora::watchdog {

std::expected<Watch, int> Watch::open(int control_fd) { return Watch(control_fd); }

bool Watch::add(pid_t pid) {
    // The descriptor comes close-on-exec; it fails with ESRCH once the
    // child has been reaped.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return false;
    children_.push_back({pid, std::move(fd)});
    return true;
}

std::expected<bool, int> Watch::wait() {
    std::vector<pollfd> fds;
    fds.reserve(children_.size() + 1);
    fds.push_back({control_, POLLIN, 0});
    for (const auto& child : children_) fds.push_back({child.fd.get(), POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) >= 0) break;
        if (errno != EINTR) return std::unexpected(errno);
    }
    // A pidfd turns readable when its process ends, zombie or not; the
    // ended ones' descriptors close as the old list goes.
    std::vector<Child> alive;
    alive.reserve(children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i)
        if (fds[i + 1].revents == 0) alive.push_back(std::move(children_[i]));
    children_ = std::move(alive);
    return fds[0].revents != 0;
}

void Watch::kill_remaining() {
    for (const auto& child : children_) {
        // Each service leads a process group of its own. A stopped child
        // cannot end, so while its pidfd says it has not, its number
        // still names its group and no one else's.
        (void)::syscall(SYS_pidfd_send_signal, child.fd.get(), SIGSTOP, nullptr, 0);
        pollfd ended{child.fd.get(), POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) (void)send_group_signal(child.pid, SIGKILL);
        (void)::syscall(SYS_pidfd_send_signal, child.fd.get(), SIGKILL, nullptr, 0);
    }
}

void detach_from_shell() {
    (void)::setsid();
    (void)::prctl(PR_SET_PDEATHSIG, 0);
}

}  // namespace quillora::watchdog
