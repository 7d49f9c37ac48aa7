#pragma once
// Readiness probes: polling loops with a fixed limit that return yes or no.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "probes/parsers.hpp"

namespace quillora {

struct ProbeTiming {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds pause;
};

inline constexpr ProbeTiming kTcpTiming{std::chrono::seconds(20), std::chrono::milliseconds(100)};
inline constexpr ProbeTiming kHttpOkTiming{std::chrono::seconds(5), std::chrono::milliseconds(80)};
inline constexpr ProbeTiming kDesktopHealthTiming{std::chrono::seconds(180), std::chrono::milliseconds(250)};

// What the caller knows about the service it waits for. Left empty, every
// answer counts and only the limit ends the wait.
struct Awaiting {
    // Asked after each answer: false when the answer came from someone else,
    // and the wait goes on.
    std::function<bool()> answer_is_ours;
    // Asked before each attempt: true ends the wait at once with no (the
    // service is gone and can no longer answer).
    std::function<bool()> should_stop;
    // The loopback port the service will listen on, or 0. Until it first
    // accepts, the pause between attempts is spent watching it (a connect
    // every kPortWatch), and the next attempt comes the moment it does.
    std::uint16_t port = 0;
};

inline constexpr std::chrono::milliseconds kPortWatch{10};

bool wait_tcp(std::uint16_t port, ProbeTiming timing = kTcpTiming, const Awaiting& awaiting = {});
// Up once an HTTP answer comes, whatever its status: a server that accepts
// connections and never answers (stopped, stuck) is not up.
bool wait_http_answer(const std::string& url, ProbeTiming timing = kTcpTiming, const Awaiting& awaiting = {});
bool wait_http_ok(const std::string& url, ProbeTiming timing = kHttpOkTiming, const Awaiting& awaiting = {});
// What one health attempt got, for a message that says why a wait failed.
struct HealthAnswer {
    int status = 0;          // the HTTP status; 0 when there was no answer
    bool complete = false;   // curl succeeded (a status below 400) and the body stayed within its limit
    bool oversized = false;  // the body passed its limit and was cut off
    bool marker = false;     // the body held "desktop"
};

// `last`, when given, holds the last attempt's answer on return.
bool wait_desktop_health(const std::string& url, ProbeTiming timing = kDesktopHealthTiming,
                         const Awaiting& awaiting = {}, HealthAnswer* last = nullptr);

// One curl attempt: exit status 0 (and, when asked, the body holds
// "desktop"). The body is searched as it arrives and never kept; one past
// 1 MiB fails the attempt.
bool curl_attempt(const std::string& url, bool need_desktop_marker);
// The same attempt, with what it got.
HealthAnswer curl_health(const std::string& url);
// One curl attempt that counts any HTTP answer, whatever its status.
bool curl_answers(const std::string& url);

}  // namespace quillora
