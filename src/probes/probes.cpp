#include "probes/probes.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "probes/ports.hpp"

namespace quillora {

namespace {

// Spends up to `pause` watching the port; true as soon as it accepts. A
// connection to a port nobody listens on is refused at once on loopback, so
// a look costs a socket and a few microseconds.
bool watch_port(Deadline& deadline, std::chrono::milliseconds pause, std::uint16_t port) {
    for (auto watched = std::chrono::milliseconds(0); watched < pause; watched += kPortWatch) {
        if (tcp_connects("127.0.0.1", port, kPortWatch)) return true;
        deadline.pause(std::min(kPortWatch, pause - watched));
    }
    return false;
}

bool poll_until(ProbeTiming timing, const Awaiting& awaiting, const std::function<bool()>& attempt) {
    Deadline deadline(timing.limit);
    // A service's first answer comes just after it starts listening, and a
    // blind pause would make the user wait out most of it. Once the port has
    // accepted, the pauses are plain: what is left is the service's own work.
    bool port_opened = awaiting.port == 0;
    for (;;) {
        // Checked only here: an attempt begun just before the limit still counts.
        const bool out_of_time = deadline.expired();
        if (awaiting.should_stop && awaiting.should_stop()) return false;
        const bool answered = attempt() && (!awaiting.answer_is_ours || awaiting.answer_is_ours());
        if (answered || out_of_time) return answered;
        // Time stopped here (Ctrl-Z, a debugger, a frozen cgroup) is not
        // waiting: the limit moves on by it.
        if (port_opened)
            deadline.pause(timing.pause);
        else
            port_opened = watch_port(deadline, timing.pause, awaiting.port);
    }
}

}  // namespace

// A health answer is a line of JSON; anything this long is not one.
constexpr std::size_t kHealthBodyLimit = std::size_t{1024} * 1024;

// A proxy from the user's environment cannot reach our loopback services;
// without this every probe would fail for users behind a proxy. Only curl
// gets it: the services keep the user's environment.
const std::vector<std::pair<std::string, std::string>> kNoProxy{
    {"NO_PROXY", "127.0.0.1,localhost,::1"},
    {"no_proxy", "127.0.0.1,localhost,::1"},
};

HealthAnswer curl_health(const std::string& url) {
    HealthAnswer answer;
    DesktopMarkerScan marker;
    std::size_t received = 0;
    // The status comes after the body as three digits ("000": no answer);
    // digits cannot complete the marker, so the scan may see them.
    constexpr std::size_t kStatusDigits = 3;
    std::string tail;
    // -q first: the user's ~/.curlrc (output, max-filesize, retry, ...) must
    // not change what one attempt does.
    auto run = run_tool("curl", {"-q", "-sf", "--max-time", "1", "-w", "%{http_code}", url},
                        {.env_set = kNoProxy, .sink = [&](std::string_view piece) {
                             received += piece.size();
                             marker.feed(piece);
                             tail += piece.substr(piece.size() - std::min(piece.size(), kStatusDigits));
                             tail.erase(0, tail.size() - std::min(tail.size(), kStatusDigits));
                             return received <= kHealthBodyLimit + kStatusDigits;
                         }});
    // Cut off, the tail is the body's and no status came.
    answer.oversized = received - std::min(received, kStatusDigits) > kHealthBodyLimit;
    answer.marker = marker.found();
    if (!answer.oversized && tail.size() == kStatusDigits &&
        std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; }))
        answer.status = (tail[0] - '0') * 100 + (tail[1] - '0') * 10 + (tail[2] - '0');
    answer.complete = run && run->exited && run->status == 0 && !answer.oversized;
    return answer;
}

bool curl_attempt(const std::string& url, bool need_desktop_marker) {
    const HealthAnswer answer = curl_health(url);
    return answer.complete && (!need_desktop_marker || answer.marker);
}

bool curl_answers(const std::string& url) {
    // Without -f every status is a success; only no answer, or no HTTP, is not.
    auto run = run_tool("curl", {"-q", "-s", "-o", "/dev/null", "--max-time", "1", url},
                        {.output = ToolOutput::Null, .env_set = kNoProxy});
    return run && run->exited && run->status == 0;
}

bool wait_http_answer(const std::string& url, ProbeTiming timing, const Awaiting& awaiting) {
    return poll_until(timing, awaiting, [&url] { return curl_answers(url); });
}

bool wait_tcp(std::uint16_t port, ProbeTiming timing, const Awaiting& awaiting) {
    return poll_until(timing, awaiting,
                      [port] { return tcp_connects("127.0.0.1", port, std::chrono::milliseconds(200)); });
}

bool wait_http_ok(const std::string& url, ProbeTiming timing, const Awaiting& awaiting) {
    return poll_until(timing, awaiting, [&url] { return curl_attempt(url, false); });
}

bool wait_desktop_health(const std::string& url, ProbeTiming timing, const Awaiting& awaiting, HealthAnswer* last) {
    return poll_until(timing, awaiting, [&url, last] {
        const HealthAnswer answer = curl_health(url);
        if (last) *last = answer;
        return answer.complete && answer.marker;
    });
}

}  // namespace quillora
