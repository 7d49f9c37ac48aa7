#pragma once
// The shell's side of the watchdog program (quillora-watchdog): a process that
// holds the read end of a pipe only the shell can write to, and kills every
// child the shell named once that pipe reaches end of file, however the
// shell ended.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.hpp"

namespace quillora {

class Watchdog {
public:
    // Starts the program with the pipe's read end as its standard input, and
    // returns once it has said it is ready (its signals ignored, its own
    // session). Error: "start quillora-watchdog: <reason>"; a watchdog that
    // does not answer within answer_limit is killed.
    static std::expected<std::unique_ptr<Watchdog>, std::string> start(
        const std::filesystem::path& program, std::chrono::milliseconds answer_limit = std::chrono::seconds(5));
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    // Names a started child. Never blocks: if the watchdog has stopped
    // reading or is gone, the id is dropped and false returned.
    bool watch(pid_t pid);
    // Closes the pipe, so the watchdog kills what is still alive and exits,
    // and reaps it; one that has not ended within the limit (stopped, or
    // stuck) is killed first. Its wait status, or nothing if it could not be
    // reaped.
    std::optional<int> close(std::chrono::milliseconds limit = std::chrono::seconds(2));
    // Its wait status once it has ended (it is reaped here); nothing while
    // it runs or after it was reaped.
    std::optional<int> ended();

    pid_t pid() const { return pid_; }

private:
    Watchdog(pid_t pid, UniqueFd pipe) : pid_(pid), pipe_(std::move(pipe)) {}
    pid_t pid_;
    UniqueFd pipe_;
    bool reaped_ = false;
};

}  // namespace quillora
