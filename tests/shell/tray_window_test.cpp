// Tray, interface language and window behaviour on the in-memory backend.
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayEvent;
using platform::TrayEventKind;

TEST(ConfigLocale, LineFormsAsWritten) {
    struct Case {
        const char* text;
        bool chinese;
    } cases[] = {
        {"locale: zh-CN\n", true},
        {"locale: \"zh-CN\"\n", true},
        {"locale: 'zh-CN'", true},
        {"   locale:zh-CN\r\n", true},
        {"ui:\n  locale: zh-CN\n", true},  // nesting means nothing
        {"locale: en\nlocale: zh-CN\n", true},
        {"locale: zh-CN\nlocale: en\n", true},
        {"Locale: zh-CN\n", false},
        {"locale: zh-CN # comment\n", true},
        {"locale: zh-CN  # Chinese\n", true},
        {"locale: \"zh-CN\"\t# quoted\n", true},
        {"locale: zh-CN#not a comment\n", false},
        {"\xEF\xBB\xBFlocale: zh-CN\n", true},               // saved with a byte-order mark
        {"\xEF\xBB\xBF\xEF\xBB\xBFlocale: zh-CN\n", false},  // only one is skipped
        {"locale: zh-cn\n", false},
        {"locale: zh\n", false},
        {"# locale: zh-CN\n", false},
        {"locale:\n", false},
        {"", false},
        {"locale: \"'zh-CN'\"\n", true},  // double quotes first, then single
        {"locale: '\"zh-CN\"'\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::config_selects_chinese(c.text), c.chinese) << c.text;
}

class WindowAndTrayTest : public ShellTest {
protected:
    // Closing and launching again act otherwise on the failure page; the
    // tests of hiding and showing start with the backend's page.
    void start_ready(platform::headless::Options backend = {}) {
        start(fast_options(), std::move(backend));
        ASSERT_TRUE(wait_boot());
        ASSERT_NE(desktop_log().find("\nready http://"), std::string::npos) << desktop_log();
    }
};

TEST_F(WindowAndTrayTest, TrayLabelsFollowConfigYaml) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "config.yaml", "app:\n  locale: \"zh-CN\"\n");
    start_quick();
    auto tray = driver_->tray();
    ASSERT_TRUE(tray.exists);
    EXPECT_EQ(tray.tooltip, "Quillora");
    EXPECT_TRUE(tray.has_icon);
    EXPECT_EQ(tray.menu, kChinese);
}

// A settings file kept elsewhere and linked in is the user's own choice.
TEST_F(WindowAndTrayTest, ALinkedConfigYamlIsFollowed) {
    std::filesystem::create_directories(data_dir());
    const auto kept = data_dir().parent_path() / "kept-config.yaml";
    write_file(kept, "locale: zh-CN\n");
    std::filesystem::create_symlink(kept, data_dir() / "config.yaml");
    start_quick();
    EXPECT_EQ(driver_->tray().menu, kChinese);
}

TEST_F(WindowAndTrayTest, InvalidUtf8ConfigGivesEnglish) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "config.yaml", "locale: zh-CN\n\xff\n");
    start_quick();
    EXPECT_EQ(driver_->tray().menu, kEnglish);
}

TEST_F(WindowAndTrayTest, NoTrayHostIsLoggedAndAHostThatAppearsLaterGetsTheIcon) {
    platform::headless::Options backend;
    backend.tray_host = false;
    start_ready(backend);
    EXPECT_NE(desktop_log().find("tray failed: no system tray host\n"), std::string::npos) << desktop_log();
    EXPECT_FALSE(driver_->tray().exists);
    EXPECT_FALSE(loop_ended_);
    // The command still succeeds; there is just no menu to relabel.
    EXPECT_TRUE(driver_->invoke(call(app_->builtin_origin(), true, locale("zh-CN"))));

    // The icon that comes later speaks the language the page chose meanwhile.
    driver_->tray_host_appears();
    auto tray = driver_->tray();
    ASSERT_TRUE(tray.exists);
    EXPECT_EQ(tray.menu, kChinese);
    EXPECT_NE(desktop_log().find("tray added: a tray host appeared\n"), std::string::npos) << desktop_log();
    // With an icon to come back through, closing hides again.
    driver_->close_request("main");
    EXPECT_FALSE(main_window().visible);
    EXPECT_FALSE(loop_ended_);
}

// Without a tray icon a hidden window could never come back: closing quits,
// through the exit that stops every service.
TEST_F(WindowAndTrayTest, WithoutATrayClosingTheWindowQuits) {
    platform::headless::Options backend;
    backend.tray_host = false;
    start(fast_options(), backend);
    ASSERT_TRUE(wait_boot());
    ASSERT_NE(desktop_log().find("\nready "), std::string::npos) << desktop_log();
    const std::vector<pid_t> services = service_pids();

    driver_->close_request("main");
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_NE(desktop_log().find("window closed without a tray icon: quitting\n"), std::string::npos) << desktop_log();
    EXPECT_TRUE(registered_pids().empty());
    for (int pid : services) EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
}

TEST_F(WindowAndTrayTest, TrayWithoutIconSupportAndFailingMenuReplacement) {
    platform::headless::Options backend;
    backend.window_icon = false;
    backend.fail_menu = true;
    start_quick(backend);
    auto tray = driver_->tray();
    ASSERT_TRUE(tray.exists);
    EXPECT_FALSE(tray.has_icon);
    EXPECT_TRUE(driver_->invoke(call(app_->builtin_origin(), true, locale("zh-CN"))));
    EXPECT_EQ(driver_->tray().menu, kEnglish);
}

TEST_F(WindowAndTrayTest, WindowIsPlacedOverTheWorkArea) {
    platform::headless::Options backend;
    backend.monitor = platform::WorkArea{100, 50, 2560, 1500};
    start_quick(backend);
    auto w = main_window();
    EXPECT_FALSE(w.fullscreen);
    EXPECT_EQ(w.x, 100);
    EXPECT_EQ(w.y, 50);
    EXPECT_EQ(w.width, 2560u);
    EXPECT_EQ(w.height, 1500u);
}

TEST_F(WindowAndTrayTest, WindowWithoutMonitorKeepsItsSize) {
    platform::headless::Options backend;
    backend.monitor = std::nullopt;
    start_quick(backend);
    auto w = main_window();
    EXPECT_EQ(w.width, 1440u);
    EXPECT_EQ(w.height, 900u);
}

TEST_F(WindowAndTrayTest, CloseHidesAndEveryWayBackShowsAndFocuses) {
    start_ready();
    struct Way {
        const char* name;
        std::function<void()> bring_back;
    } ways[] = {
        {"tray show", [&] { driver_->choose_menu_item("show"); }},
        {"left click released",
         [&] {
             driver_->tray_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
         }},
        {"re-open", [&] { driver_->reopen(); }},
    };
    for (const auto& way : ways) {
        driver_->close_request("main");
        auto hidden = main_window();
        EXPECT_TRUE(hidden.exists) << way.name;
        EXPECT_FALSE(hidden.visible) << way.name;
        way.bring_back();
        auto shown = main_window();
        EXPECT_TRUE(shown.visible) << way.name;
        EXPECT_TRUE(shown.focused) << way.name;
    }
}

TEST_F(WindowAndTrayTest, EventsThatDoNotShowTheWindow) {
    start_ready();
    driver_->close_request("main");
    for (auto event : {TrayEvent{TrayEventKind::Click, MouseButton::Left, ButtonState::Down},
                       TrayEvent{TrayEventKind::Click, MouseButton::Right, ButtonState::Up},
                       TrayEvent{TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up},
                       TrayEvent{TrayEventKind::Enter, MouseButton::Left, ButtonState::Up}})
        driver_->tray_event(event);
    driver_->choose_menu_item("unknown");
    EXPECT_FALSE(main_window().visible);
    EXPECT_FALSE(loop_ended_);
}

TEST_F(WindowAndTrayTest, MinimizedWindowIsRestoredAndReopenWithVisibleWindowDoesNothing) {
    start_ready();
    driver_->minimize("main");
    driver_->reopen();  // the window is visible, only minimized: nothing
    EXPECT_TRUE(main_window().minimized);
    EXPECT_NE(desktop_log().find("reopen requested: the window is shown already\n"), std::string::npos)
        << desktop_log();
    driver_->choose_menu_item("show");
    auto w = main_window();
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
}

}  // namespace
}  // namespace quillora::test
