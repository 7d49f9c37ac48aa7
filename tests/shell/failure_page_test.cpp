// The failure page's heading and buttons on the in-memory backend: who may
// call its commands, what they do, the interface language, and where the
// page is drawn; and links that leave the application.
#include <signal.h>

#include "manifest/scripts.hpp"
#include "manifest/words.hpp"
#include "platform/bridge.hpp"
#include "shell/failure_page.hpp"
#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

std::string failure_page(std::string_view message, bool chinese = false,
                         manifest::FailureKind kind = manifest::FailureKind::VectorStore) {
    return manifest::failure_page_script(message, "~/" + data_dir_in("").string() + "/logs/",
                                         manifest::failure_page_labels(kind, chinese));
}

class FailurePageTest : public ShellTest {
protected:
    // An in-memory view that goes where the shell's navigation script sends it.
    static platform::headless::Options following_the_navigation_script() {
        platform::headless::Options backend;
        backend.script_navigation = [](const std::string& script) -> std::optional<std::string> {
            const std::string head = "window.location.replace('";
            if (!script.starts_with(head)) return std::nullopt;
            return script.substr(head.size(), script.size() - head.size() - 2);
        };
        return backend;
    }
    std::filesystem::path no_resources() const { return home_.path() / "no-resources"; }
    // What start_quick's boot fails with.
    std::string missing_message() const { return "qdrant missing: " + (no_resources() / "qdrant").string(); }
    platform::Invocation call(std::string command, bool builtin = true, std::string label = "main",
                              platform::CommandArgs args = {}) {
        std::string origin = builtin ? app_->builtin_origin() : "http://127.0.0.1:18910";
        return {std::move(label), std::move(origin), builtin, std::move(command),
                platform::serialize_bridge_args(args)};
    }
    platform::Invocation set_locale(std::string locale) {
        return call("set_ui_locale", true, "main", {{"locale", {true, std::move(locale)}}});
    }
};

TEST_F(FailurePageTest, ItsCommandsAnswerTheMainWindowsBuiltInPagesOnly) {
    start_quick();
    ASSERT_EQ(main_window().scripts.size(), 1u);
    struct Case {
        platform::Invocation call;
        bool ok;
    } cases[] = {
        {call("open_logs_folder"), true},
        // The backend's origin may relabel the tray, never these.
        {call("open_logs_folder", false), false},
        {call("quit_app", false), false},
        {call("open_logs_folder", true, "other"), false},
        {call("quit_app", true, "other"), false},
        {call("open_logs_folder"), true},
    };
    for (const auto& c : cases) {
        auto result = driver_->invoke(c.call);
        EXPECT_EQ(result.has_value(), c.ok) << c.call.command << " " << c.call.origin << " " << c.call.window_label;
    }
    const std::vector<std::filesystem::path> twice(2, data_dir() / "logs");
    EXPECT_EQ(driver_->opened_folders(), twice);
    EXPECT_FALSE(loop_ended_);
    // Opening a folder leaves the page as it is.
    EXPECT_EQ(main_window().scripts.size(), 1u);
}

TEST_F(FailurePageTest, NoFileManagerLogsOneLineAndThePageStays) {
    platform::headless::Options backend;
    backend.file_manager = false;
    start_quick(backend);
    auto result = driver_->invoke(call("open_logs_folder"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no file manager");
    EXPECT_NE(desktop_log().find("\nopen logs folder failed: no file manager\n"), std::string::npos) << desktop_log();
    EXPECT_EQ(main_window().scripts.size(), 1u);
    EXPECT_FALSE(loop_ended_);
}

// The services a failed boot started keep running until the user quits from
// the page: then every one is stopped and the status is 0.
TEST_F(FailurePageTest, QuitTakesTheNormalExitPath) {
    ScopedEnv sw("QUILLORA_STANDIN", "qdrant:never-listen");
    auto options = fast_options();
    options.qdrant = {1500ms, 100ms};
    start(options);
    ASSERT_TRUE(wait_boot());
    ASSERT_NE(desktop_log().find("ERROR Qdrant did not become ready"), std::string::npos) << desktop_log();
    auto services = registered_pids();
    ASSERT_EQ(services.size(), 2u);

    EXPECT_TRUE(driver_->invoke(call("quit_app")));
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_TRUE(registered_pids().empty());
    for (int pid : services) EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
}

// Once the cause is gone, "Try again" (or launching again, which is what a
// person does) stops what the failed boot left running and reaches ready in
// the same process.
class TryAgainTest : public FailurePageTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TryAgainTest, StopsWhatWasLeftAndReachesReadyOnceTheCauseIsGone) {
    ::setenv("QUILLORA_STANDIN", "qdrant:never-listen", 1);
    auto options = fast_options();
    options.qdrant = {1500ms, 100ms};
    start(options);
    ASSERT_TRUE(wait_boot());
    ASSERT_NE(desktop_log().find("ERROR Qdrant did not become ready"), std::string::npos) << desktop_log();
    const auto left = registered_pids();
    ASSERT_EQ(left.size(), 2u);

    ::setenv("QUILLORA_STANDIN", "", 1);
    if (GetParam() == "button")
        ASSERT_TRUE(driver_->invoke(call("try_again")));
    else
        driver_->reopen();
    ASSERT_TRUE(eventually([&] { return desktop_log().find("\nready http://") != std::string::npos; }, 30s))
        << desktop_log();
    EXPECT_TRUE(main_window().scripts.back().starts_with("window.location.replace('http://127.0.0.1:"));
    for (int pid : left) EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
    EXPECT_EQ(registered_pids().size(), 3u);
    // The page is the backend's now: closing hides the window again.
    driver_->close_request("main");
    EXPECT_FALSE(main_window().visible);
    EXPECT_FALSE(loop_ended_);
}

INSTANTIATE_TEST_SUITE_P(Ways, TryAgainTest, ::testing::Values("button", "second_launch"));

TEST_F(FailurePageTest, TryAgainIsTheBuiltInPagesAlone) {
    start_quick();
    EXPECT_FALSE(driver_->invoke(call("try_again", false)));
    EXPECT_EQ(desktop_log().find("trying again"), std::string::npos) << desktop_log();
}

// Nothing is left for the tray to bring back: closing the failure page quits.
TEST_F(FailurePageTest, ClosingTheWindowOnTheFailurePageQuits) {
    start_quick();
    driver_->close_request("main");
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_NE(desktop_log().find("\nwindow closed on the failure page: quitting\n"), std::string::npos)
        << desktop_log();
}

// The heading and buttons follow the tray's rule (config.yaml at start) and
// its live switch (set_ui_locale redraws the page in the other language).
TEST_F(FailurePageTest, LabelsFollowTheInterfaceLanguage) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "config.yaml", "locale: zh-CN\n");
    start_quick();
    const std::string message = missing_message();
    struct Step {
        const char* locale;  // nothing: as the page was first drawn
        std::size_t scripts;
        bool chinese;
    } steps[] = {
        {nullptr, 1, true}, {"en", 2, false},   {"fr", 2, false},  // already English: nothing to redraw
        {"zh-CN", 3, true}, {"zh-CN", 3, true},
    };
    for (const auto& step : steps) {
        if (step.locale) {
            ASSERT_TRUE(driver_->invoke(set_locale(step.locale)));
        }
        auto window = main_window();
        ASSERT_EQ(window.scripts.size(), step.scripts) << (step.locale ? step.locale : "start");
        EXPECT_EQ(window.scripts.back(), failure_page(message, step.chinese)) << (step.locale ? step.locale : "start");
    }
}

// A required service that ends while the backend's page is shown: the page
// goes back to the built-in start page, whose buttons may call the shell.
TEST_F(FailurePageTest, AfterTheBackendPageItIsDrawnOnTheStartPage) {
    start(fast_options(), following_the_navigation_script());
    ASSERT_TRUE(wait_boot());
    ASSERT_TRUE(eventually([&] { return main_window().page.starts_with("http://127.0.0.1:"); }));

    ASSERT_TRUE(signal_process(standin_pid("backend"), SIGKILL));
    ASSERT_TRUE(eventually([&] { return main_window().scripts.size() == 2u; })) << desktop_log();
    auto window = main_window();
    EXPECT_TRUE(window.page.starts_with(app_->builtin_origin() + "/")) << window.page;
    EXPECT_TRUE(window.scripts.back().starts_with("document.body.innerHTML=")) << window.scripts.back();
    EXPECT_TRUE(driver_->invoke(call("open_logs_folder")));
}

// target=_blank and window.open: web and mail addresses go to the desktop's
// programs, a few a second at most; anything else is ignored. Each kind of
// refusal is logged once.
TEST_F(FailurePageTest, LinksToANewWindowOpenOutsideOnlyForWebAndMailAddresses) {
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    platform::headless::Options backend;
    backend.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*now)); };
    start_quick(backend);
    auto advance = [&](std::chrono::milliseconds by) {
        *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    };
    struct Case {
        const char* uri;
        bool opened;
    } cases[] = {
        {"https://quillora.app/help", true},
        {"HTTP://example.com/", true},
        {"mailto:desk@quillora.app", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"quillora://app/index.html", false},
        {"about:blank", false},
        {"", false},
        {"mailto:", false},
        {"http:relative", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        advance(1s);  // never the rate's doing here
        driver_->request_new_window("main", c.uri);
        if (c.opened) expected.push_back(c.uri);
        EXPECT_EQ(main_window().opened_outside, expected) << c.uri;
    }

    advance(1s);
    for (int i = 0; i < 5; ++i) driver_->request_new_window("main", "https://quillora.app/" + std::to_string(i));
    for (int i = 0; i < 3; ++i) expected.push_back("https://quillora.app/" + std::to_string(i));
    EXPECT_EQ(main_window().opened_outside, expected);
    advance(1s);
    driver_->request_new_window("main", "https://quillora.app/later");
    expected.push_back("https://quillora.app/later");
    EXPECT_EQ(main_window().opened_outside, expected);

    const std::string log = desktop_log();
    const std::string refused = "window main: a link that opens a new window was ignored";
    const std::string too_fast = "window main: links that open outside came faster than 3 a second";
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_NE(log.find(too_fast), std::string::npos) << log;
    EXPECT_EQ(log.find(too_fast), log.rfind(too_fast)) << log;
}

// The page's own navigation (a plain link, a script, a form) to an address
// that is not the application's: the page stays where it was; web and mail
// addresses go to the desktop's programs, anything else is ignored and the
// first such refusal logged. The backend's origin is still the page's.
TEST_F(FailurePageTest, APageThatLeavesTheBackendStaysWhereItWas) {
    start(fast_options(), following_the_navigation_script());
    ASSERT_TRUE(wait_boot());
    ASSERT_TRUE(eventually([&] { return driver_->window("main").page.starts_with("http://127.0.0.1:"); }));
    const std::string backend_page = driver_->window("main").page;
    const std::string origin = backend_page.substr(0, backend_page.find('/', 7));
    const std::string port = origin.substr(origin.rfind(':') + 1);
    struct Case {
        std::string uri;
        bool opened;
        bool followed;
    } cases[] = {
        {"mailto:desk@quillora.app", true, false},
        {"https://quillora.app/help", true, false},
        // The same server under another name is another origin.
        {"http://localhost:" + port + "/", true, false},
        {"file:///etc/passwd", false, false},
        {"about:blank", false, false},
        {"HTTP://127.0.0.1:" + port + "/settings", false, true},
        {app_->builtin_origin() + "/index.html", false, true},
    };
    std::vector<std::string> opened;
    std::string page = backend_page;
    for (const auto& c : cases) {
        driver_->navigate("main", c.uri);
        if (c.opened) opened.push_back(c.uri);
        if (c.followed) page = c.uri;
        auto window = driver_->window("main");
        EXPECT_EQ(window.page, page) << c.uri;
        EXPECT_EQ(window.opened_outside, opened) << c.uri;
    }
    const std::string log = desktop_log();
    const std::string ignored = "window main: a page that went to an address outside the application was ignored";
    EXPECT_NE(log.find(ignored), std::string::npos) << log;
    EXPECT_EQ(log.find(ignored), log.rfind(ignored)) << log;
}

}  // namespace
}  // namespace quillora::test
