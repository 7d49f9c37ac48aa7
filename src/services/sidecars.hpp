#pragma once
// The registry of every started child, and the one way they are stopped.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/fd.hpp"
#include "services/orphans.hpp"

namespace quillora {

class Watchdog;

// One started child process. Move-only; it never kills on its own: the
// registry owns stopping.
class ChildHandle {
public:
    explicit ChildHandle(pid_t pid) : pid_(pid) {}
    ChildHandle(ChildHandle&&) noexcept = default;
    ChildHandle& operator=(ChildHandle&&) noexcept = default;
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;

    pid_t pid() const { return pid_; }
    const std::optional<int>& exit_status() const { return status_; }
    // SIGKILL (unless reaped), then a wait for it to end until `give_up`.
    // The child's own descendants are killed with it (and reaped when this
    // process adopts orphans, see adopt_orphaned_descendants). False when it
    // had not ended by then: a process the kernel cannot end at once (in a
    // frozen cgroup, or stuck on NFS, FUSE or a driver) must not hold up the
    // exit; it ends when it can, and the system reaps it once we are gone.
    bool kill_and_reap(const Deadline& give_up = Deadline(kKillPatience));
    static constexpr std::chrono::milliseconds kKillPatience{3000};
    // Reaps the child if it has ended, without waiting; true once its status
    // is known.
    bool collect_if_ended();

    // The child's output log, named for the desktop log, with a descriptor
    // from open_log_for_cutting: the registry keeps it bounded while the
    // child runs (see Sidecars::bound_logs).
    void bound_log(std::string name, UniqueFd fd) {
        log_name_ = std::move(name);
        log_ = std::move(fd);
    }

private:
    friend class Sidecars;

    pid_t pid_;
    std::optional<int> status_;
    std::string log_name_;
    UniqueFd log_;
};

class Sidecars {
public:
    Sidecars();
    // Every child is also named to the watchdog program at this path, which
    // is started before the first of them; when it cannot start, the
    // desktop log says so and the children run without it.
    explicit Sidecars(std::filesystem::path watchdog_program);
    Sidecars(const Sidecars&) = delete;
    Sidecars& operator=(const Sidecars&) = delete;
    ~Sidecars();

    // Appends under the lock; after seal() the child is stopped at once.
    void push(ChildHandle child);
    // Starts a child and registers it as one step under the lock, so that an
    // exit can never fall between the start and the registration; returns its
    // pid. After seal() nothing is started and the error is kExiting.
    std::expected<pid_t, std::string> start(const std::function<std::expected<ChildHandle, std::string>()>& launch);
    static constexpr const char* kExiting = "the application is exiting";
    // Kills and reaps every child in registration order, then empties the
    // list; once sealed, also closes the watchdog (bounded) and reaps it. The
    // waits for the children share one limit (ChildHandle::kKillPatience);
    // a child still there after it is named in the desktop log and left.
    void kill_all();
    // From now on, any pushed child is stopped as it arrives: once the
    // application has begun to exit, no new child may outlive it.
    void seal();

    bool sealed() const;

    // The wait status of a registered child that has ended on its own;
    // nothing while it runs or when it is not registered. The child is
    // reaped here, under the lock, so kill_all never signals a pid the system
    // may have given to someone else.
    std::optional<int> ended(pid_t pid);
    // A registered child found ended by this call (one not seen ended
    // before), with its wait status; nothing when there is none, and nothing
    // once sealed, so the exit path's own kills are never reported as deaths.
    std::optional<std::pair<pid_t, int>> newly_ended();

    std::vector<pid_t> pids() const;

    // One look of the watch that runs until exit: reaps the orphans the
    // services left behind (see OrphanReaper), and when the watchdog has
    // died, logs it, starts a new one and names every live child to it.
    void tend();
    std::optional<pid_t> watchdog_pid() const;

    // One look at the size of each registered child's output log: one past
    // kLogCutBackAbove is cut back (cut_back_log) and the desktop log says
    // so. A log that cannot be cut is named once and no longer looked at.
    // Takes a lock of its own, never the registry's: a cut copies megabytes.
    void bound_logs();

private:
    void watch(pid_t pid);  // under the lock
    // Adds a child's log (if it has one) to those bound_logs looks at; not
    // under the registry's lock.
    void add_log(std::string name, UniqueFd fd);

    struct BoundedLog {
        std::string name;
        UniqueFd fd;
    };
    std::mutex logs_mutex_;
    std::vector<BoundedLog> logs_;

    mutable std::mutex mutex_;
    std::vector<ChildHandle> children_;
    bool sealed_ = false;
    std::optional<std::filesystem::path> watchdog_program_;  // until the first start
    std::optional<std::filesystem::path> watchdog_path_;     // for a replacement
    std::unique_ptr<Watchdog> watchdog_;
    OrphanReaper orphans_;
};

// Calls tend() and bound_logs() every interval on a thread of its own, until
// the registry is sealed or gone.
void tend_every(std::weak_ptr<Sidecars> registry, std::chrono::milliseconds interval = std::chrono::milliseconds(200));

// "exited with status N" or "was ended by signal N", for a wait status.
std::string end_text(int wait_status);

}  // namespace quillora
