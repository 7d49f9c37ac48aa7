#pragma once
// The registry of every started child, and the one way they are stopped.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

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
    // SIGKILL (unless reaped) then a blocking waitpid, retried on EINTR.
    void kill_and_reap();

private:
    pid_t pid_;
    std::optional<int> status_;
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
    // exit can never fall between the start and the registration. After
    // seal() nothing is started and the error is kExiting.
    std::expected<void, std::string> start(const std::function<std::expected<ChildHandle, std::string>()>& launch);
    static constexpr const char* kExiting = "the application is exiting";
    // Kills and reaps every child in registration order, then empties the list.
    void kill_all();
    // From now on, any pushed child is stopped as it arrives: once the
    // application has begun to exit, no new child may outlive it.
    void seal();

    std::vector<pid_t> pids() const;

private:
    void watch(pid_t pid);  // under the lock

    mutable std::mutex mutex_;
    std::vector<ChildHandle> children_;
    bool sealed_ = false;
    std::optional<std::filesystem::path> watchdog_program_;
    std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace quillora
