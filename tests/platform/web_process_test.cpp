// A window's web process that ends on its own: the rule that tells a crash
// loop from a crash, and what the shared core puts back in the window, on
// the in-memory backend with a clock the test moves.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "manifest/manifest.hpp"
#include "manifest/scripts.hpp"
#include "platform/core.hpp"
#include "platform/headless/driver.hpp"

namespace quillora::platform {
namespace {

using namespace std::chrono_literals;

TEST(CrashLoopRule, ThreeEndsWithinAMinuteAreALoop) {
    struct Case {
        const char* name;
        std::vector<Clock::duration> ends;  // since the first
        std::vector<bool> loop;             // the rule's answer after each
    };
    const Case cases[] = {
        {"three in quick succession", {0s, 1s, 2s}, {false, false, true}},
        {"the third exactly a minute after the first", {0s, 30s, 60s}, {false, false, true}},
        {"the third just over a minute after the first", {0s, 30s, 61s}, {false, false, false}},
        {"one a minute apart, for ever", {0s, 61s, 122s, 183s}, {false, false, false, false}},
        {"a loop goes on while the ends go on", {0s, 1s, 2s, 3s}, {false, false, true, true}},
        {"old ends are forgotten", {0s, 100s, 101s, 102s}, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        CrashLoopRule rule;
        Clock::time_point start{};
        for (std::size_t i = 0; i < c.ends.size(); ++i)
            EXPECT_EQ(rule.record(start + c.ends[i]), c.loop[i]) << c.name << ", end " << i + 1;
    }
}

// The app runs on its own thread; the driver plays the engine.
class WebProcessEnds : public ::testing::Test {
protected:
    void SetUp() override {
        headless::Options options;
        options.clock = [this] { return Clock::time_point{} + now_.load(); };
        options.script_navigation = [](const std::string& script) -> std::optional<std::string> {
            static const std::regex pattern(R"(^window\.location\.replace\('([^']*)'\)$)");
            std::smatch m;
            if (std::regex_match(script, m, pattern)) return m[1].str();
            return std::nullopt;
        };
        Builder builder;
        builder.failure_page([](std::string_view message) { return manifest::failure_page_script(message, "logs"); });
        builder.backend_origin([](App&) { return std::string("http://127.0.0.1:18910"); });
        builder.on_window_event([this](App&, Window&, WindowEvent& event) {
            if (event.kind == WindowEventKind::WebProcessEnded) logged_.push_back(event.message);
        });
        auto app = std::move(builder).build(manifest::app_manifest(), headless::factory(std::move(options)));
        ASSERT_TRUE(app) << app.error();
        app_ = *app;
        loop_ = std::thread([this] { app_->run({}); });
        driver_.emplace(app_);
        ASSERT_TRUE(driver_->wait_until_running());
        start_ = driver_->window("main").page;
    }
    void TearDown() override {
        if (app_) app_->request_exit(0);
        if (loop_.joinable()) loop_.join();
    }
    // The reloaded page settles on the loop's next turn.
    headless::WindowState settled() {
        driver_->on_main([] {});
        return driver_->window("main");
    }
    void send(const std::string& script) {
        app_->dispatch([this, script] { app_->window("main")->eval_script(script); });
        driver_->on_main([] {});
    }

    std::atomic<Clock::duration> now_{Clock::duration{}};
    std::shared_ptr<App> app_;
    std::thread loop_;
    std::optional<headless::Driver> driver_;
    std::string start_;
    std::vector<std::string> logged_;  // main thread only; read once it is idle
};

TEST_F(WebProcessEnds, ThePageTheWindowShowedComesBack) {
    const std::string backend = "http://127.0.0.1:18910/";
    const std::string failure = manifest::failure_page_script("backend exited with status 1", "logs");
    struct Case {
        const char* name;
        std::vector<std::string> scripts;  // sent before the end
        std::string page;                  // shown after it
        std::string last_script;           // run again after it ("": none)
    };
    const Case cases[] = {
        {"the start page", {}, start_, ""},
        {"the backend's page", {manifest::navigation_script(backend)}, backend, ""},
        {"the failure page", {failure}, start_, failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from the start page, a minute apart: never a loop.
        now_ = now_.load() + 2min;
        driver_->navigate("main", start_);
        for (const auto& s : c.scripts) send(s);
        auto before = settled();
        driver_->web_process_ends("main");
        auto after = settled();
        EXPECT_EQ(after.page, c.page);
        if (c.last_script.empty())
            EXPECT_EQ(after.scripts.size(), before.scripts.size());
        else
            EXPECT_EQ(after.scripts.back(), c.last_script);
    }
    driver_->web_process_ends("main", /*memory_limit=*/true);
    driver_->on_main([] {});
    ASSERT_EQ(logged_.size(), 4u);
    EXPECT_EQ(logged_[0], "window main: the web process crashed; the page is loaded again");
    EXPECT_EQ(logged_[3], "window main: the web process exceeded its memory limit; the page is loaded again");
}

TEST_F(WebProcessEnds, ACrashLoopShowsTheFailurePageAndStaysThere) {
    send(manifest::navigation_script("http://127.0.0.1:18910/"));
    driver_->web_process_ends("main");
    now_ = now_.load() + 20s;
    driver_->web_process_ends("main");
    EXPECT_EQ(settled().page, "http://127.0.0.1:18910/");
    now_ = now_.load() + 20s;
    driver_->web_process_ends("main");
    auto shown = settled();
    EXPECT_EQ(shown.page, start_);
    EXPECT_EQ(shown.scripts.back(), manifest::failure_page_script(page_keeps_crashing_text(), "logs"));
    EXPECT_EQ(page_keeps_crashing_text(), "the page keeps crashing (its web process ended 3 times within a minute)");
    driver_->on_main([] {});
    ASSERT_EQ(logged_.size(), 3u);
    EXPECT_EQ(logged_[2], "window main: " + page_keeps_crashing_text());

    // A later crash of the failure page itself shows it again, never the backend's page.
    now_ = now_.load() + 5min;
    driver_->web_process_ends("main");
    shown = settled();
    EXPECT_EQ(shown.page, start_);
    EXPECT_EQ(shown.scripts.back(), manifest::failure_page_script(page_keeps_crashing_text(), "logs"));
}

TEST_F(WebProcessEnds, AScriptSentWhileThePageIsLoadedAgainRunsOnTheNewPage) {
    driver_->web_process_ends("main");
    // Before the reloaded page has settled.
    app_->dispatch([this] { app_->window("main")->eval_script(manifest::failure_page_script("late", "logs")); });
    auto shown = settled();
    EXPECT_EQ(shown.page, start_);
    EXPECT_EQ(shown.scripts.back(), manifest::failure_page_script("late", "logs"));
}

}  // namespace
}  // namespace quillora::platform
