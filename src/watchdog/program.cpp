/*
 * Runs the watchdog loop on the control descriptor. Watch::open must succeed first. Then each
 * round waits, reads up to 512 bytes and passes them through PidLines. Each complete id line
 * becomes a Watch::add call. End of file triggers Watch::kill_remaining.
 */
#include "watchdog/program.hpp"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/error.hpp"
#include "watchdog/watch.hpp"

namespace quillora::watchdog {

namespace {

// Bytes kept per line: the 17th byte before a newline drops the line and skips to its end, so a
// stream with no newlines cannot grow line_.
constexpr std::size_t kMaxLine = 16;

bool parse_pid(std::string_view text, pid_t& pid) {
    // The largest accepted id, 2147483647, has 10 digits, so a longer text can never be in range.
    if (text.empty() || text.size() > 10) return false;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check turns away trailing bytes: "12\r" stops parsing at the '\r' and is refused.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // A leading '-' parses as a negative value and fails here too; "-5" gives -5.
    if (value <= 1 || value > 0x7fffffff) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace

std::vector<pid_t> PidLines::feed(std::string_view bytes) {
    std::vector<pid_t> pids;
    for (char c : bytes) {
        if (c == '\n') {
            pid_t pid;
            // A skipped line is dropped at its newline, and the next line starts fresh. An empty
            // line fails parse_pid.
            if (!skipping_ && parse_pid(line_, pid)) pids.push_back(pid);
            line_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            if (line_.size() == kMaxLine) {
                line_.clear();
                skipping_ = true;
            } else {
                line_.push_back(c);
            }
        }
    }
    // Bytes after the last newline stay in line_ for the next call: "12" then "3\n" yield 123.
    return pids;
}

int run(int control_fd) {
    auto watch = Watch::open(control_fd);
    if (!watch) {
        std::fprintf(stderr, "quillora-watchdog: cannot watch: %s\n", system_error_text(watch.error()).c_str());
        return 1;
    }
    PidLines lines;
    char buffer[512];
    for (;;) {
        auto ready = watch->wait();
        if (!ready) {
            // Killing now would take the services from a shell that may be
            // running fine; give up the watch instead.
            std::fprintf(stderr, "quillora-watchdog: wait failed: %s\n", system_error_text(ready.error()).c_str());
            return 1;
        }
        // False means only a followed child ended, and wait has already forgotten it.
        if (!*ready) continue;
        ssize_t n = ::read(control_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Any other read error counts the same as end of file.
        if (n <= 0) {
            // End of file: the shell is gone, however it ended. After a
            // normal exit nothing is left to kill.
            watch->kill_remaining();
            return 0;
        }
        // add returning false (the child already ended) needs no handling: there is nothing left
        // to kill.
        for (pid_t pid : lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) (void)watch->add(pid);
    }
}

}  // namespace quillora::watchdog
