// The splash from the window's first frame: drawn by the toolkit while the
// web engine is held back, then handed to the web view, then to the backend's
// page, and kept through a web-process crash, with no frame of another colour
// at any point. The screen is read straight from the X server, as fast as it
// answers, so that a single odd frame is seen.
#include <gtest/gtest.h>
#include <signal.h>
// After the test framework: Xlib defines macros (None, Bool, Status) that clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/process_tree.hpp"
#include "support/desktop_session.hpp"
#include "manifest/splash_look.hpp"
#include "support/support.hpp"

namespace quillora::test::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manifest::kSplashLook;

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// One capture of a rectangle of the screen.
struct Frame {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

class Screen {
public:
    explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        // A window that goes away between two looks is an answer, not a reason to end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    bool open() const { return display_ != nullptr; }
    // The inside of window `id` (as xdotool names it) where it is now: the
    // window manager may still move or resize it after the map.
    std::optional<Geometry> client_area(const std::string& id) const {
        const auto window = static_cast<::Window>(std::stoul(id, nullptr, 0));
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_.get(), window, &attributes)) return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(display_.get(), window, DefaultRootWindow(display_.get()), 0, 0, &x, &y, &child))
            return std::nullopt;
        return Geometry{x, y, attributes.width, attributes.height};
    }
    // The part of `area` on the screen.
    Geometry clip(Geometry g) const {
        const int screen_w = DisplayWidth(display_.get(), DefaultScreen(display_.get()));
        const int screen_h = DisplayHeight(display_.get(), DefaultScreen(display_.get()));
        const int x0 = std::max(g.x, 0), y0 = std::max(g.y, 0);
        return {x0, y0, std::max(0, std::min(g.x + g.width, screen_w) - x0),
                std::max(0, std::min(g.y + g.height, screen_h) - y0)};
    }
    Frame grab(const Geometry& area) {
        Frame frame;
        const Geometry g = clip(area);
        if (g.width == 0 || g.height == 0) return frame;
        XImage* image = XGetImage(display_.get(), DefaultRootWindow(display_.get()), g.x, g.y,
                                  static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
        if (!image) return frame;
        frame.width = g.width;
        frame.height = g.height;
        frame.pixels.reserve(static_cast<std::size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                frame.pixels.push_back({std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)});
            }
        XDestroyImage(image);
        return frame;
    }

private:
    std::unique_ptr<Display, DisplayClose> display_;
};

constexpr Rgb rgb(manifest::Rgba8 c) { return {c.r, c.g, c.b}; }
constexpr Rgb kBackground = rgb(kSplashLook.background);
constexpr Rgb kInk = rgb(kSplashLook.ink);

// Anti-aliased text on the background blends the two colours: such a pixel
// lies on the line between them (within rounding). Anything else, white
// above all, is another colour.
bool splash_colour(Rgb p) {
    const double d[3] = {double(kInk.r) - kBackground.r, double(kInk.g) - kBackground.g,
                         double(kInk.b) - kBackground.b};
    const double v[3] = {double(p.r) - kBackground.r, double(p.g) - kBackground.g, double(p.b) - kBackground.b};
    double t = (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    t = std::clamp(t, 0.0, 1.0);
    for (int i = 0; i < 3; ++i)
        if (std::abs(v[i] - t * d[i]) > 6) return false;
    return true;
}

struct Look {
    int other = 0;  // pixels of another colour
    int ink = 0;    // pixels of the line (at least half-way to the ink)
    int dark = 0;   // darker than the splash ever is: the backend page's text
    // Where anything but the background is, in the frame.
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
};

// Rows `first` to `last` only, when given.
Look look_of(const Frame& frame, int first = 0, int last = -1) {
    Look look;
    if (last < 0 || last >= frame.height) last = frame.height - 1;
    for (int y = std::max(first, 0); y <= last; ++y)
        for (int x = 0; x < frame.width; ++x) {
            Rgb p = frame.at(x, y);
            if (p == kBackground) continue;
            look.left = std::min(look.left, x), look.right = std::max(look.right, x);
            look.top = std::min(look.top, y), look.bottom = std::max(look.bottom, y);
            if (p.r < 80 && p.g < 80 && p.b < 80) ++look.dark;
            if (!splash_colour(p))
                ++look.other;
            else if (p.g < (kBackground.g + kInk.g) / 2)
                ++look.ink;
        }
    return look;
}

// The web engine's page process below the shell (its name as comm keeps it).
std::vector<pid_t> web_processes(pid_t shell) {
    std::vector<pid_t> found;
    for (pid_t pid : descendants_of(shell))
        if (read_text("/proc/" + std::to_string(pid) + "/comm") == "WebKitWebProces\n") found.push_back(pid);
    return found;
}

// Rows above and below the splash line that still count as its own.
constexpr int kBandMargin = 4;

TEST(SplashWindow, FirstFrameIsTheSplashAndNoFrameShowsAnotherColour) {
    Session session;
    TempDir home;
    auto env = session.env();
    env["HOME"] = home.path().string();
    env["-XDG_DATA_HOME"] = "";
    env["QUILLORA_DESKTOP_RESOURCES"] = standin_resources().string();
    // Long enough that the hand-over to the web view happens on the splash.
    env["QUILLORA_STANDIN"] = "backend:late=4";
    Child shell = start_program({QUILLORA_DESKTOP_EXE}, env, home.path() / "shell.out");

    // Hold the web engine back before it can paint anything: it needs far
    // longer to start than this takes to see it.
    std::vector<pid_t> held;
    ASSERT_TRUE(eventually([&] { return !(held = web_processes(shell.pid())).empty(); }, 30s));
    for (pid_t pid : held) ASSERT_TRUE(signal_process(pid, SIGSTOP));
    struct Resume {
        std::vector<pid_t>& pids;
        ~Resume() {
            for (pid_t pid : pids) signal_process(pid, SIGCONT);
        }
    } resume{held};

    Screen screen(session.display());
    ASSERT_TRUE(screen.open());
    std::string id;
    std::optional<Geometry> whole, window;  // the window, and its part on the screen
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& candidate : session.windows_named("Quillora", true))
                if (auto g = session.geometry(candidate); g && g->width > 200 && g->height > 200)
                    whole = g, id = candidate;
            return whole.has_value();
        },
        30s));
    window = screen.clip(*whole);

    // From the map on, while the web view has painted nothing: every frame
    // is the splash's colours, and the line is drawn.
    int frames = 0, with_line = 0;
    for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until; ++frames) {
        const auto now = screen.client_area(id);
        ASSERT_TRUE(now) << "the window went away";
        Frame frame = screen.grab(screen.clip(*now));
        ASSERT_FALSE(frame.pixels.empty());
        Look look = look_of(frame);
        ASSERT_EQ(look.other, 0) << "frame " << frames << " while the web process is held";
        if (look.ink > 100) ++with_line;
    }
    EXPECT_GT(with_line, 0) << "the line never showed before the web view painted";
    // The line, centred across the window as the page places it (by now the
    // window has its place over the work area).
    whole = screen.client_area(id);
    ASSERT_TRUE(whole);
    window = screen.clip(*whole);
    const Look drawn = look_of(screen.grab(*window));
    ASSERT_GE(drawn.right, 0);
    EXPECT_LE(std::abs(drawn.left + drawn.right + 2 * (window->x - whole->x) - whole->width), 4)
        << drawn.left << ".." << drawn.right << " of " << whole->width;
    EXPECT_LE(drawn.bottom - drawn.top, 2 * kSplashLook.font_px);

    // The web process goes on: it paints the same splash under the drawn
    // one, which steps aside, and later the backend's page replaces it.
    for (pid_t pid : held) signal_process(pid, SIGCONT);
    held.clear();
    bool backend_page = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !backend_page && std::chrono::steady_clock::now() < until;
         ++frames) {
        const Frame frame = screen.grab(*window);
        Look look = look_of(frame);
        backend_page = look.dark > 500;
        if (backend_page) break;
        ASSERT_EQ(look.other, 0) << "frame " << frames << " during the hand-over";
        ASSERT_GT(look.ink, 100) << "frame " << frames << " lost the line during the hand-over";
        // The page draws the line where the toolkit drew it: nothing moves.
        // Only the line's own rows are looked at: below them the page may
        // say what the boot waits for.
        const Look line = look_of(frame, drawn.top - kBandMargin, drawn.bottom + kBandMargin);
        for (auto [edge, was] : {std::pair{line.left, drawn.left},
                                 {line.right, drawn.right},
                                 {line.top, drawn.top},
                                 {line.bottom, drawn.bottom}})
            ASSERT_LE(std::abs(edge - was), 2) << "frame " << frames << ": the line moved at the hand-over";
    }
    ASSERT_TRUE(backend_page) << "the backend's page never showed";

    // The web process ends under the backend's page: until the page is
    // painted again, the view keeps the background. The page's own margins
    // (it is at most 780 px wide, centred) are background throughout.
    std::vector<pid_t> web;
    ASSERT_TRUE(eventually([&] { return !(web = web_processes(shell.pid())).empty(); }, 10s));
    Geometry margin{window->x + 10, window->y + 10, std::min(200, window->width / 4), window->height - 20};
    for (pid_t pid : web) signal_process(pid, SIGKILL);
    const fs::path log = data_dir_in(home.path()) / "logs/desktop.log";
    bool back = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !back && std::chrono::steady_clock::now() < until;) {
        Frame frame = screen.grab(margin);
        for (Rgb p : frame.pixels) ASSERT_EQ(p, kBackground) << "in the page's margin after the web process ended";
        back = read_text(log).find("the web process crashed; the page is loaded again") != std::string::npos &&
               look_of(screen.grab(*window)).dark > 500;
    }
    EXPECT_TRUE(back) << "the page was not painted again";
}

}  // namespace
}  // namespace quillora::test::desktop
