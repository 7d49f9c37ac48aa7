#pragma once
// Recognising a running copy of the application through instance.pid.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "probes/parsers.hpp"

namespace quillora {

inline constexpr std::string_view kAlreadyRunning = "already-running";

bool pid_alive(std::uint32_t pid);       // kill -0 PID
bool pid_is_our_app(std::uint32_t pid);  // ps -p PID -o command=

// What a copy that has begun to quit writes after its id in instance.pid
// while it ends its services, holding the lock: a copy launched meanwhile
// waits for it to end and takes over, instead of giving way to a copy that
// is about to be gone (an updater starts the new version, then quits the old).
inline constexpr std::string_view kQuittingMark = " quitting";

// Marks this process, the owner, as quitting: takes the lock on instance.pid
// (at most `patience`), writes "{pid} quitting" and keeps the lock until the
// returned descriptor closes, which the process's end does. None when the
// file does not name this process or the lock could not be had: later
// copies then see an ordinary owner.
std::optional<UniqueFd> mark_quitting(const std::filesystem::path& data_dir,
                                      std::chrono::milliseconds patience = std::chrono::seconds(1));

// The single-instance guard on the data directory. Success: this process now
// owns instance.pid. Error: kAlreadyRunning after ask_forward() was called
// once, or "{path}: {system error}" when instance.pid cannot be written, or
// "{path} is a symbolic link" / "{path} is not a regular file".
// The check-and-write is atomic across processes (an advisory lock on the
// file, created 0600). The lock is tried without blocking for up to
// lock_patience; still held then by something that is not a live copy of
// ours, the error is "{path} is locked by another process". Held by a live
// copy of ours that is quitting (kQuittingMark), the lock is waited for up
// to quit_patience longer, and this process takes over once it is free.
std::expected<void, std::string> single_instance_guard(
    const std::filesystem::path& data_dir, const std::function<void()>& ask_forward,
    std::chrono::milliseconds lock_patience = std::chrono::seconds(5),
    std::chrono::milliseconds quit_patience = std::chrono::seconds(15));

}  // namespace quillora
