// macOS: one kqueue holding the control pipe (EVFILT_READ) and every child
// (EVFILT_PROC / NOTE_EXIT).
#include "watchdog/watch.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "base/process.hpp"

namespace quillora::watchdog {

std::expected<Watch, int> Watch::open(int control_fd) {
    UniqueFd kq(::kqueue());
    if (!kq) return std::unexpected(errno);
    (void)set_close_on_exec(kq.get());
    struct kevent change;
    EV_SET(&change, static_cast<uintptr_t>(control_fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) != 0) return std::unexpected(errno);
    return Watch(std::move(kq));
}

bool Watch::add(pid_t pid) {
    struct kevent change;
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // ESRCH: the child has already ended and been reaped.
    if (::kevent(kq_.get(), &change, 1, nullptr, 0, nullptr) != 0) return false;
    children_.insert(pid);
    return true;
}

std::expected<bool, int> Watch::wait() {
    struct kevent events[16];
    int n;
    for (;;) {
        n = ::kevent(kq_.get(), nullptr, 0, events, 16, nullptr);
        if (n >= 0) break;
        if (errno != EINTR) return std::unexpected(errno);
    }
    bool control_ready = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].filter == EVFILT_PROC)
            children_.erase(static_cast<pid_t>(events[i].ident));
        else if (events[i].filter == EVFILT_READ)
            control_ready = true;
    }
    return control_ready;
}

void Watch::kill_remaining() {
    // Every id here has not reported its exit, so it is still ours, and
    // so is the process group each service leads.
    for (pid_t pid : children_) {
        (void)send_group_signal(pid, SIGKILL);
        (void)send_signal(pid, SIGKILL);
    }
}

void detach_from_shell() { (void)::setsid(); }

}  // namespace quillora::watchdog
