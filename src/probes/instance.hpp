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

#include "probes/parsers.hpp"

namespace quillora {

inline constexpr std::string_view kAlreadyRunning = "already-running";

bool pid_alive(std::uint32_t pid);       // kill -0 PID
bool pid_is_our_app(std::uint32_t pid);  // ps -p PID -o command=

// The single-instance guard on the data directory. Success: this process now
// owns instance.pid. Error: kAlreadyRunning after ask_forward() was called
// once, or the system error text when instance.pid cannot be written, or
// "{path} is a symbolic link" / "{path} is not a regular file".
// The check-and-write is atomic across processes (an advisory lock on the
// file, created 0600). The lock is tried without blocking for up to
// lock_patience; still held then by something that is not a live copy of
// ours, the error is "{path} is locked by another process".
std::expected<void, std::string> single_instance_guard(
    const std::filesystem::path& data_dir, const std::function<void()>& ask_forward,
    std::chrono::milliseconds lock_patience = std::chrono::seconds(5));

}  // namespace quillora
