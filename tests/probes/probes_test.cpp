// The readiness probes against a real local HTTP server and the real curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "probes/probes.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/support.hpp"
#include "support/cloexec.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

constexpr ProbeTiming kShort{600ms, 20ms};

// Each answer as the two waits judge it, and what a failed wait's message
// reports of it: the status, or none when nothing whole came.
TEST(CurlAttempt, JudgesEachKindOfAnswer) {
    struct Case {
        const char* path;
        CannedReply reply;
        bool ok;       // what wait_http_ok accepts
        bool desktop;  // what wait_desktop_health accepts
        int status;    // what curl_health reports
    };
    const std::string marker = R"({"desktop":true})";
    const Case cases[] = {
        {"/empty", {200, "", 0ms, ""}, true, false, 200},
        {"/marker", {200, R"({"status":"ok","mode":"desktop"})", 0ms, ""}, true, true, 200},
        {"/marker-false", {200, R"({"desktop": false})", 0ms, ""}, true, true, 200},
        {"/bare-word", {200, "desktop mode ready", 0ms, ""}, true, false, 200},
        {"/single-quotes", {200, "{'desktop': true}", 0ms, ""}, true, false, 200},
        {"/error-with-marker", {500, marker, 0ms, ""}, false, false, 500},
        {"/unavailable", {503, "", 0ms, ""}, false, false, 503},
        {"/not-found", {404, "", 0ms, ""}, false, false, 404},
        // Not followed: the target would fail with 404 if curl went there.
        {"/redirect", {302, R"("desktop")", 0ms, "/not-found"}, true, true, 302},
        // Searched as it arrives, never kept: up to 1 MiB is read, more fails.
        {"/marker-late", {200, std::string(256 * 1024, ' ') + marker, 0ms, ""}, true, true, 200},
        {"/at-the-limit", {200, marker + std::string(1024 * 1024 - marker.size(), ' '), 0ms, ""}, true, true, 200},
        {"/too-long", {200, marker + std::string(1024 * 1024, ' '), 0ms, ""}, false, false, 0},
        // Last: the server answers one at a time, and each attempt here
        // holds it past curl's limit.
        {"/slow", {200, R"("desktop")", 1500ms, ""}, false, false, 0},
    };
    LoopbackHttpServer server;
    for (const auto& c : cases) server.set(c.path, c.reply);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(curl_attempt(server.url(c.path), false), c.ok);
        EXPECT_EQ(curl_attempt(server.url(c.path), true), c.desktop);
        const HealthAnswer answer = curl_health(server.url(c.path));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.oversized, std::string_view(c.path) == "/too-long");
    }
    EXPECT_EQ(server.hits("/not-found"), 3) << "the redirect was followed";
    // Nobody listening: no answer at all.
    const std::uint16_t closed = test::free_ports(1).at(0);
    EXPECT_EQ(curl_health("http://127.0.0.1:" + std::to_string(closed) + "/health").status, 0);
}

TEST(CurlAttempt, LoopbackIsReachedDespiteAProxyInTheEnvironment) {
    LoopbackHttpServer server;
    server.set("/health", {200, R"({"desktop":true})", 0ms, ""});
    const std::string dead_proxy = "http://127.0.0.1:9";
    test::ScopedEnv http_proxy("http_proxy", dead_proxy);
    test::ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
    test::ScopedEnv all_proxy_lower("all_proxy", dead_proxy);
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    // The fixture bites: a curl with the user's environment goes to the proxy.
    auto plain = run_tool("curl", {"-sf", "--max-time", "1", server.url("/health")});
    ASSERT_TRUE(plain);
    ASSERT_NE(plain->status, 0);

    EXPECT_TRUE(curl_attempt(server.url("/health"), true));
    EXPECT_TRUE(wait_http_ok(server.url("/health"), kShort));
}

TEST(HasDesktopMarker, InvalidBytesNeitherMakeNorHideTheMarker) {
    struct Case {
        std::string body;
        bool expected;
    };
    const Case cases[] = {
        {"\xff\xfe\"desktop\"", true},
        // A lead byte cut short by the quote: only the lead is replaced, the quote survives.
        {"\xe2\"desktop\"", true},
        {"\"desktop\xe2\x80\"", false},
        {"\"desk\xfftop\"", false},
        {"\"DESKTOP\"", false},
        {"\xef\xbc\x82"
         "desktop\xef\xbc\x82",  // full-width quotation marks
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(has_desktop_marker(c.body), c.expected);
    }
}

TEST(WaitHttp, OkSucceedsAtOnceWhileDesktopHealthPollsUntilItsLimit) {
    LoopbackHttpServer server;
    server.set("/health", {200, "", 0ms, ""});

    EXPECT_TRUE(wait_http_ok(server.url("/health"), {5s, 80ms}));
    EXPECT_EQ(server.hits("/health"), 1);

    const auto start = Clock::now();
    EXPECT_FALSE(wait_desktop_health(server.url("/health"), kShort));
    EXPECT_GE(Clock::now() - start, kShort.limit);
    EXPECT_GT(server.hits("/health"), 2);
}

TEST(WaitHttp, SucceedsOnceTheServiceStartsAnswering) {
    LoopbackHttpServer server;
    server.set("/health", {503, "", 0ms, ""});
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        server.set("/health", {200, R"({"desktop":true})", 0ms, ""});
    });
    EXPECT_TRUE(wait_desktop_health(server.url("/health"), {5s, 50ms}));
    later.join();
}

TEST(WaitHttp, MissingCurlFailsEveryAttempt) {
    LoopbackHttpServer server;
    server.set("/health", {200, R"("desktop")", 0ms, ""});
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(wait_http_ok(server.url("/health"), kShort));
    EXPECT_FALSE(wait_desktop_health(server.url("/health"), kShort));
    EXPECT_EQ(server.hits("/health"), 0);
}

TEST(WaitTcp, SeesAPortThatStartsListeningLate) {
    std::uint16_t port;
    {
        UniqueFd probe = test::listen_tcp(0);
        ASSERT_TRUE(probe);
        port = test::local_port(probe.get());
    }
    UniqueFd late;
    std::thread starter([&] {
        std::this_thread::sleep_for(300ms);
        late = test::listen_tcp(port);
    });
    const auto start = Clock::now();
    const bool up = wait_tcp(port, {5s, 100ms});
    const auto waited = Clock::now() - start;
    starter.join();
    ASSERT_TRUE(late) << "the port was taken meanwhile";
    EXPECT_TRUE(up);
    EXPECT_GE(waited, 300ms);
}

TEST(WaitTcp, GivesUpAtTheLimitWhenNothingListens) {
    std::uint16_t port;
    {
        UniqueFd probe = test::listen_tcp(0);
        ASSERT_TRUE(probe);
        port = test::local_port(probe.get());
    }
    const auto start = Clock::now();
    EXPECT_FALSE(wait_tcp(port, {300ms, 100ms}));
    EXPECT_GE(Clock::now() - start, 300ms);
}

// The prober stopped (Ctrl-Z, a debugger, a frozen cgroup) from before the
// service listened until well after the limit: time stopped is not waiting.
// A service that listened meanwhile is seen at once; one stopped along with
// the prober still gets the running time the limit promised, instead of one
// attempt the moment both resume.
TEST(WaitTcp, TimeStoppedDoesNotCountTowardsTheLimit) {
    const struct {
        const char* name;
        std::chrono::milliseconds listens_after_resume;  // negative: during the stop
    } cases[] = {{"listening when the prober resumes", -1ms}, {"listening 300 ms after it resumes", 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port;
        {
            UniqueFd probe = test::listen_tcp(0);
            ASSERT_TRUE(probe);
            port = test::local_port(probe.get());
        }
        const pid_t prober = ::fork();
        ASSERT_GE(prober, 0);
        if (prober == 0) ::_exit(wait_tcp(port, {1s, 50ms}) ? 0 : 1);
        std::this_thread::sleep_for(200ms);  // a few refused attempts
        ASSERT_TRUE(test::signal_process(prober, SIGSTOP));
        std::this_thread::sleep_for(1500ms);
        UniqueFd late;
        if (c.listens_after_resume < 0ms) late = test::listen_tcp(port);
        ASSERT_TRUE(test::signal_process(prober, SIGCONT));
        if (c.listens_after_resume >= 0ms) {
            std::this_thread::sleep_for(c.listens_after_resume);
            late = test::listen_tcp(port);
        }
        ASSERT_TRUE(late) << "the port was taken meanwhile";
        int status = 0;
        ASSERT_EQ(::waitpid(prober, &status, 0), prober);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The vector store's readiness: an HTTP answer of any status counts; a port
// that accepts and never answers (a stopped or stuck server) does not.
TEST(WaitHttpAnswer, AnyStatusCountsAnAcceptedSilenceDoesNot) {
    LoopbackHttpServer server;
    server.set("/", {200, "{}", 0ms, ""});
    EXPECT_TRUE(wait_http_answer(server.url("/"), kShort));
    EXPECT_TRUE(wait_http_answer(server.url("/missing"), kShort)) << "a 404 is an answer";

    UniqueFd silent = test::listen_tcp(0);  // the kernel completes connections; nobody answers
    ASSERT_TRUE(silent);
    EXPECT_FALSE(
        wait_http_answer("http://127.0.0.1:" + std::to_string(test::local_port(silent.get())) + "/", {300ms, 100ms}));
}

// curl reads ~/.curlrc unless told not to; none of these may change an attempt.
TEST(CurlAttempt, TheUsersCurlrcIsIgnored) {
    LoopbackHttpServer server;
    server.set("/health", {200, R"({"desktop":true})", 0ms, ""});
    for (const char* curlrc : {"output = /dev/null\n", "max-filesize = 10\n", "fail-with-body = false\nshow-error\n"}) {
        SCOPED_TRACE(curlrc);
        test::TempDir home;
        test::write_file(home.path() / ".curlrc", curlrc);
        test::ScopedEnv env("HOME", home.path().string());
        EXPECT_TRUE(curl_attempt(server.url("/health"), true));
    }
}

// The caller's view of the service: whose answers count, and when to stop.
TEST(Awaiting, ForeignAnswersNeverCountAndStoppingEndsTheWaitBeforeAnyAttempt) {
    LoopbackHttpServer server;
    server.set("/health", {200, R"({"desktop":true})", 0ms, ""});
    const std::string url = server.url("/health");
    int asked = 0;
    const Awaiting foreign{[&] { return ++asked, false; }, {}};
    EXPECT_FALSE(wait_http_ok(url, kShort, foreign));
    EXPECT_FALSE(wait_desktop_health(url, kShort, foreign));
    EXPECT_FALSE(wait_tcp(server.port(), kShort, foreign));
    EXPECT_GE(asked, 3);
    EXPECT_TRUE(wait_desktop_health(url, kShort, Awaiting{[] { return true; }, [] { return false; }}));

    const int hits = server.hits("/health");
    const Awaiting gone{{}, [] { return true; }};
    const auto start = Clock::now();
    EXPECT_FALSE(wait_http_ok(url, {std::chrono::seconds(60), 20ms}, gone));
    EXPECT_FALSE(wait_tcp(server.port(), {std::chrono::seconds(60), 20ms}, gone));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "hang";
    EXPECT_EQ(server.hits("/health"), hits);
}

// A service's port opening mid-pause brings the next attempt at once, not
// at the end of the pause; for each of the waits the boot uses.
TEST(Awaiting, AWatchedPortThatOpensBringsTheNextAttemptAtOnce) {
    const struct {
        const char* name;
        bool (*wait)(const std::string&, ProbeTiming, const Awaiting&);
    } waits[] = {
        {"wait_http_ok", wait_http_ok},
        {"wait_http_answer", wait_http_answer},
        {"wait_desktop_health", [](const std::string& url, ProbeTiming timing,
                                   const Awaiting& a) { return wait_desktop_health(url, timing, a); }},
    };
    constexpr ProbeTiming kLongPause{20s, 5s};
    for (const auto& w : waits) {
        const std::uint16_t port = test::free_ports(1).at(0);
        std::unique_ptr<LoopbackHttpServer> server;
        std::thread starter([&] {
            std::this_thread::sleep_for(300ms);
            server = std::make_unique<LoopbackHttpServer>(port);
            server->set("/health", {200, R"({"desktop":true})", 0ms, ""});
        });
        const auto start = Clock::now();
        const bool up =
            w.wait("http://127.0.0.1:" + std::to_string(port) + "/health", kLongPause, Awaiting{{}, {}, port});
        const auto waited = Clock::now() - start;
        starter.join();
        EXPECT_TRUE(up) << w.name;
        // Well short of the pause; the figure itself lives in the benchmark.
        EXPECT_LT(waited, kLongPause.pause / 2) << w.name;
    }
}

}  // namespace
}  // namespace quillora
