#pragma once
// Readiness probes: polling loops with a fixed limit that return yes or no.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora {

struct ProbeTiming {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds pause;
};

inline constexpr ProbeTiming kTcpTiming{std::chrono::seconds(20), std::chrono::milliseconds(100)};
inline constexpr ProbeTiming kHttpOkTiming{std::chrono::seconds(5), std::chrono::milliseconds(80)};
inline constexpr ProbeTiming kDesktopHealthTiming{std::chrono::seconds(180), std::chrono::milliseconds(250)};

bool wait_tcp(std::uint16_t port, ProbeTiming timing = kTcpTiming);
bool wait_http_ok(const std::string& url, ProbeTiming timing = kHttpOkTiming);
bool wait_desktop_health(const std::string& url, ProbeTiming timing = kDesktopHealthTiming);

// One curl attempt: exit status 0 (and, when asked, the body holds "desktop").
bool curl_attempt(const std::string& url, bool need_desktop_marker);

// True when the body, decoded leniently as UTF-8, holds the nine characters "desktop".
bool has_desktop_marker(std::string_view body);

}  // namespace quillora
