#include "services/sidecars.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/process.hpp"
#include "services/datadir.hpp"
#include "services/descendants.hpp"
#include "services/watchdog.hpp"

namespace quillora {

bool ChildHandle::kill_and_reap(const Deadline& give_up) {
    if (status_) return true;
    // 0 or -1 would signal a whole process group, the shell's included.
    if (pid_ <= 0) return true;
    // Found while the child still links them; they come to us once it is gone.
    const auto descendants = kill_descendants(pid_);
    (void)send_signal(pid_, SIGKILL);
    for (;;) {
        auto ended = try_wait(pid_);
        if (!ended) return true;  // not ours to wait for (reaped elsewhere)
        if (*ended) {
            status_ = **ended;
            break;
        }
        if (give_up.expired()) return false;
        ::usleep(2000);
    }
    reap_descendants(descendants);
    return true;
}

bool ChildHandle::collect_if_ended() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    auto ended = try_wait(pid_);
    if (!ended || !*ended) return false;
    status_ = **ended;
    return true;
}

std::string end_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) return "was ended by signal " + std::to_string(WTERMSIG(wait_status));
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
}

Sidecars::Sidecars() = default;

Sidecars::Sidecars(std::filesystem::path watchdog_program)
    : watchdog_program_(watchdog_program), watchdog_path_(std::move(watchdog_program)) {}

// After kill_all, the watchdog finds nothing left and leaves quietly.
Sidecars::~Sidecars() { kill_all(); }

void Sidecars::watch(pid_t pid) {
    if (watchdog_) (void)watchdog_->watch(pid);
}

void Sidecars::add_log(std::string name, UniqueFd fd) {
    if (!fd) return;
    std::lock_guard lock(logs_mutex_);
    logs_.push_back({std::move(name), std::move(fd)});
}

void Sidecars::push(ChildHandle child) {
    std::string log_name = std::move(child.log_name_);
    UniqueFd log = std::move(child.log_);
    std::unique_lock lock(mutex_);
    if (sealed_) {
        lock.unlock();
        child.kill_and_reap();
        return;
    }
    watch(child.pid());
    children_.push_back(std::move(child));
    // The logs have a lock of their own, never taken with this one.
    lock.unlock();
    add_log(std::move(log_name), std::move(log));
}

std::expected<pid_t, std::string> Sidecars::start(
    const std::function<std::expected<ChildHandle, std::string>()>& launch) {
    std::unique_lock lock(mutex_);
    if (sealed_) return std::unexpected(std::string(kExiting));
    if (watchdog_program_) {
        auto started = Watchdog::start(*watchdog_program_);
        if (started)
            watchdog_ = std::move(*started);
        else
            append_desktop_log("watchdog not started: " + started.error());
        watchdog_program_.reset();
    }
    auto child = launch();
    if (!child) return std::unexpected(child.error());
    watch(child->pid());
    const pid_t pid = child->pid();
    std::string log_name = std::move(child->log_name_);
    UniqueFd log = std::move(child->log_);
    children_.push_back(std::move(*child));
    // The logs have a lock of their own, never taken with this one.
    lock.unlock();
    add_log(std::move(log_name), std::move(log));
    return pid;
}

void Sidecars::bound_logs() {
    std::lock_guard lock(logs_mutex_);
    for (auto& log : logs_) {
        if (!log.fd) continue;
        auto dropped = cut_back_log(log.fd.get());
        if (!dropped) {
            append_desktop_log(log.name + " could not be cut back (" + dropped.error() + "); no longer kept bounded");
            log.fd.reset();
        } else if (*dropped > 0) {
            append_desktop_log(log.name + " passed " + std::to_string(kLogCutBackAbove >> 20) +
                               " MiB: cut back to its last " + std::to_string(kLogKeepAfterCut >> 20) + " MiB (" +
                               std::to_string(*dropped >> 20) + " MiB of older output dropped)");
        }
    }
}

void Sidecars::kill_all() {
    {
        // Their children are going: nothing is left to bound.
        std::lock_guard lock(logs_mutex_);
        logs_.clear();
    }
    std::lock_guard lock(mutex_);
    // The lock stays held across the waits: a push arriving meanwhile lands
    // in the emptied list instead of being dropped unreaped.
    const Deadline give_up(ChildHandle::kKillPatience);
    for (auto& child : children_) {
        if (!child.kill_and_reap(give_up))
            append_desktop_log("child " + std::to_string(child.pid()) + " did not end within " +
                               std::to_string(ChildHandle::kKillPatience.count() / 1000) +
                               " s of SIGKILL; exiting without it");
    }
    children_.clear();
    // The program leaves through _Exit, past every destructor: once exiting,
    // this is where the watchdog goes. It finds nothing left and ends; one
    // that cannot (stopped, stuck) is killed when the close's limit passes.
    if (sealed_ && watchdog_) {
        (void)watchdog_->close();
        watchdog_.reset();
    }
}

void Sidecars::seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
}

bool Sidecars::sealed() const {
    std::lock_guard lock(mutex_);
    return sealed_;
}

std::optional<int> Sidecars::ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    for (auto& child : children_)
        if (child.pid() == pid && child.collect_if_ended()) return child.exit_status();
    return std::nullopt;
}

std::optional<std::pair<pid_t, int>> Sidecars::newly_ended() {
    std::lock_guard lock(mutex_);
    if (sealed_) return std::nullopt;
    for (auto& child : children_)
        if (!child.exit_status() && child.collect_if_ended()) return std::pair{child.pid(), *child.exit_status()};
    return std::nullopt;
}

void Sidecars::tend() {
    std::lock_guard lock(mutex_);
    if (sealed_) return;
    (void)orphans_.look();
    if (!watchdog_ || !watchdog_path_) return;
    auto end = watchdog_->ended();
    if (!end) return;
    // Without it, a crash of the shell in a build without the parent-death
    // signal would leave every service running.
    append_desktop_log("watchdog " + end_text(*end) + "; starting a new one");
    watchdog_.reset();
    auto started = Watchdog::start(*watchdog_path_);
    if (!started) {
        append_desktop_log("watchdog not started: " + started.error());
        return;
    }
    watchdog_ = std::move(*started);
    for (auto& child : children_)
        if (!child.collect_if_ended()) watch(child.pid());
}

std::optional<pid_t> Sidecars::watchdog_pid() const {
    std::lock_guard lock(mutex_);
    if (!watchdog_) return std::nullopt;
    return watchdog_->pid();
}

void tend_every(std::weak_ptr<Sidecars> registry, std::chrono::milliseconds interval) {
    std::thread([registry = std::move(registry), interval] {
        for (;;) {
            {
                auto sidecars = registry.lock();
                if (!sidecars || sidecars->sealed()) return;
                sidecars->tend();
                sidecars->bound_logs();
            }
            std::this_thread::sleep_for(interval);
        }
    }).detach();
}

std::vector<pid_t> Sidecars::pids() const {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    out.reserve(children_.size());
    for (const auto& child : children_) out.push_back(child.pid());
    return out;
}

}  // namespace quillora
