// The main window's place, size and maximized state, kept across launches.
#include "shell/window_state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;
using platform::WindowFrame;
using platform::WorkArea;

TEST(WindowState, ATextIsReadBackOnlyWhenWhole) {
    const shell::WindowPlacement placement{{-30, 40, 1200, 800}, true};
    const std::string text = shell::format_window_state(placement);
    EXPECT_EQ(text, "x -30\ny 40\nwidth 1200\nheight 800\nmaximized 1\n");
    EXPECT_EQ(shell::parse_window_state(text), placement);
    EXPECT_EQ(shell::parse_window_state("maximized 0\nheight 2\nwidth 3\ny 4\nx 5\n"),
              (shell::WindowPlacement{{5, 4, 3, 2}, false}));
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"", "x is missing"},
        {"x 1\ny 2\nwidth 3\nheight 4\n", "maximized is missing"},
        {"x 1\ny 2\nwidth 3\nheight 4\nmaximized 0", "line 5 is unfinished"},
        {"x 1\nx 1\n", "x is given twice"},
        {"x 1\ncolour 2\n", "line 2 is not a known key"},
        {"x  1\n", "x is not a number from -1048576 to 1048576"},
        {"x 99999999999999999999\n", "x is not a number from -1048576 to 1048576"},
        {"width 0\n", "width is not a number from 1 to 1048576"},
        {"maximized 2\n", "maximized is not a number from 0 to 1"},
        {"x 1\r\n", "x is not a number from -1048576 to 1048576"},
    };
    for (const auto& c : bad) {
        auto parsed = shell::parse_window_state(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(WindowState, AFrameIsFittedIntoTheWorkAreaOrDropped) {
    const WorkArea area{100, 50, 1600, 900};
    const struct {
        const char* what;
        WindowFrame frame;
        std::optional<WindowFrame> fitted;
    } cases[] = {
        {"inside", {200, 100, 800, 600}, WindowFrame{200, 100, 800, 600}},
        {"the whole area", {100, 50, 1600, 900}, WindowFrame{100, 50, 1600, 900}},
        {"partly off the right", {1300, 100, 800, 600}, WindowFrame{900, 100, 800, 600}},
        {"partly above the top", {200, -300, 800, 600}, WindowFrame{200, 50, 800, 600}},
        {"larger than the area", {0, 0, 2000, 1200}, WindowFrame{100, 50, 1600, 900}},
        {"less than a quarter on it", {1650, 100, 400, 300}, std::nullopt},
        {"on a screen to the right", {1800, 100, 800, 600}, std::nullopt},
        {"on a screen below", {200, 1000, 800, 600}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::fit_into(c.frame, area), c.fitted) << c.what;
    EXPECT_EQ(shell::fit_into({0, 0, 10, 10}, WorkArea{0, 0, 0, 0}), std::nullopt);
}

class WindowStateTest : public ShellTest {
public:
    std::filesystem::path state_file() const { return data_dir() / "window-state"; }

    // A later launch in the same HOME, as a new process makes it: this copy
    // has ended, and its instance file has gone with it.
    void relaunch(platform::headless::Options backend, bool quit_first = true) {
        if (quit_first) stop();
        {
            std::unique_lock lock(boot_mutex_);
            boot_cv_.wait_for(lock, 60s, [this] { return boot_thread_ended_; });
            boot_done_ = boot_thread_ended_ = false;
        }
        driver_.reset();
        app_.reset();
        loop_ended_ = false;
        std::filesystem::remove(data_dir() / "instance.pid");
        start_quick(std::move(backend));
    }

    // The window as the user left it: moved and resized, maybe maximized.
    void user_places(const WindowFrame& frame, bool maximized) {
        driver_->on_main([&] {
            auto* window = app_->window("main");
            window->set_outer_position(frame.x, frame.y);
            window->set_inner_size(frame.width, frame.height);
            if (maximized) window->maximize();
        });
    }

    std::vector<std::string> lines_about_the_state() const {
        auto lines = desktop_log_lines();
        std::erase_if(lines, [](const std::string& line) { return !line.starts_with("window-state"); });
        return lines;
    }
};

platform::headless::Options on_monitor(WorkArea area) {
    platform::headless::Options backend;
    backend.monitor = area;
    return backend;
}

// Kept when the window is closed to the tray or when the application quits,
// put back on the next launch as far as the screen then allows.
TEST_F(WindowStateTest, TheWindowComesBackWhereTheUserLeftIt) {
    const WorkArea wide{0, 25, 1920, 1055}, small{0, 0, 1280, 800};
    const struct {
        const char* what;
        WindowFrame placed;
        bool maximized;
        bool close_to_tray;  // else the application quits with the window shown
        WorkArea next_screen;
        WindowFrame expected;  // where the next launch puts it
        bool expected_maximized;
        bool dropped;  // the desktop log says the kept place was not used
    } cases[] = {
        {"moved and resized", {200, 150, 1000, 700}, false, true, wide, {200, 150, 1000, 700}, false, false},
        {"on a smaller screen", {600, 300, 1300, 750}, false, false, small, {0, 50, 1280, 750}, false, false},
        {"on a screen since gone", {2000, 100, 800, 600}, false, true, wide, {0, 25, 1920, 1055}, false, true},
        // Last: nothing here takes the maximized state back off.
        {"maximized", {300, 200, 900, 600}, true, false, wide, {300, 200, 900, 600}, true, false},
    };
    start_quick(on_monitor(wide));
    // The first launch fills the work area, as it always has.
    auto first = driver_->window("main");
    EXPECT_EQ((WindowFrame{first.x, first.y, first.width, first.height}), (WindowFrame{0, 25, 1920, 1055}));
    EXPECT_FALSE(first.maximized);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user_places(c.placed, c.maximized);
        if (c.close_to_tray) driver_->close_request("main");
        relaunch(on_monitor(c.next_screen));
        auto w = driver_->window("main");
        EXPECT_EQ((WindowFrame{w.x, w.y, w.width, w.height}), c.expected);
        EXPECT_EQ(w.maximized, c.expected_maximized);
        EXPECT_EQ(lines_about_the_state().size(), c.dropped ? 1u : 0u) << desktop_log();
        struct stat st {};
        ASSERT_EQ(::lstat(state_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Back to the wide screen for the next case, the state of this one kept.
        relaunch(on_monitor(wide));
        std::filesystem::remove(data_dir() / "logs" / "desktop.log");
    }
}

// What lies in its place may be anything: it is read without following a
// link or waiting on a FIFO, a few KiB at most, and never written through.
TEST_F(WindowStateTest, AStateFileThatIsNotOursIsIgnoredInOneLine) {
    const WorkArea area{0, 25, 1920, 1055};
    const std::string good = "x 10\ny 40\nwidth 800\nheight 600\nmaximized 0\n";
    start_quick(on_monitor(area));
    write_file(home_.path() / "elsewhere", good);
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        std::string reason;
    } cases[] = {
        {"garbage", [](const auto& at) { write_file(at, "\x89PNG\r\n\x1a\n...."); }, "line 1 is not a known key"},
        {"huge", [&](const auto& at) { write_file(at, good + std::string(5000, '\n')); },
         "it is larger than 4096 bytes"},
        {"a link", [&](const auto& at) { std::filesystem::create_symlink(home_.path() / "elsewhere", at); },
         "it is a symbolic link"},
        {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        std::filesystem::remove(state_file());
        std::filesystem::remove(data_dir() / "logs" / "desktop.log");
        c.plant(state_file());
        relaunch(on_monitor(area), false);
        auto w = driver_->window("main");
        EXPECT_EQ((WindowFrame{w.x, w.y, w.width, w.height}), (WindowFrame{0, 25, 1920, 1055}));
        EXPECT_EQ(lines_about_the_state(),
                  std::vector<std::string>{"window-state ignored (" + c.reason + "): the window fills the screen"});
    }
    // The link was replaced, not written through.
    EXPECT_EQ(read_file(home_.path() / "elsewhere"), good);
}

}  // namespace
}  // namespace quillora::test
