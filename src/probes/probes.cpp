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

bool curl_attempt(const std::string& url, bool need_desktop_marker) {
    DesktopMarkerScan marker;
    std::size_t received = 0;
    // -q first: the user's ~/.curlrc (output, max-filesize, retry, ...) must
    // not change what one attempt does.
    auto run = run_tool("curl", {"-q", "-sf", "--max-time", "1", url},
                        {.env_set = kNoProxy, .sink = [&](std::string_view piece) {
                             received += piece.size();
                             marker.feed(piece);
                             return received <= kHealthBodyLimit;
                         }});
    if (!run || !run->exited || run->status != 0 || received > kHealthBodyLimit) return false;
    return !need_desktop_marker || marker.found();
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

bool wait_desktop_health(const std::string& url, ProbeTiming timing, const Awaiting& awaiting) {
    return poll_until(timing, awaiting, [&url] { return curl_attempt(url, true); });
}

}  // namespace quillora
