#include "services/sidecars.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "services/datadir.hpp"
#include "services/watchdog.hpp"

namespace quillora {

void ChildHandle::kill_and_reap() {
    if (status_) return;
    // 0 or -1 would signal a whole process group, the shell's included.
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) >= 0) {
            status_ = status;
            return;
        }
        if (errno != EINTR) return;
    }
}

Sidecars::Sidecars() = default;

Sidecars::Sidecars(std::filesystem::path watchdog_program) : watchdog_program_(std::move(watchdog_program)) {}

// After kill_all, the watchdog finds nothing left and leaves quietly.
Sidecars::~Sidecars() { kill_all(); }

void Sidecars::watch(pid_t pid) {
    if (watchdog_) (void)watchdog_->watch(pid);
}

void Sidecars::push(ChildHandle child) {
    {
        std::lock_guard lock(mutex_);
        if (!sealed_) {
            watch(child.pid());
            children_.push_back(std::move(child));
            return;
        }
    }
    child.kill_and_reap();
}

std::expected<void, std::string> Sidecars::start(
    const std::function<std::expected<ChildHandle, std::string>()>& launch) {
    std::lock_guard lock(mutex_);
    if (sealed_) return std::unexpected(std::string(kExiting));
    if (watchdog_program_) {
        auto started = Watchdog::start(*watchdog_program_);
        if (started) watchdog_ = std::move(*started);
        else append_desktop_log("watchdog not started: " + started.error());
        watchdog_program_.reset();
    }
    auto child = launch();
    if (!child) return std::unexpected(child.error());
    watch(child->pid());
    children_.push_back(std::move(*child));
    return {};
}

void Sidecars::kill_all() {
    std::lock_guard lock(mutex_);
    // The lock stays held across the waits: a push arriving meanwhile lands
    // in the emptied list instead of being dropped unreaped.
    for (auto& child : children_) child.kill_and_reap();
    children_.clear();
}

void Sidecars::seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
}

std::vector<pid_t> Sidecars::pids() const {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    out.reserve(children_.size());
    for (const auto& child : children_) out.push_back(child.pid());
    return out;
}

}  // namespace quillora
