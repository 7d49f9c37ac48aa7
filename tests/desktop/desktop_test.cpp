// The Linux build in a real window on a private X desktop: what the user sees
// (screenshots, window state), what the tray hosts see, and what the stand-in
// services and logs record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "base/process_tree.hpp"
#include "support/desktop_session.hpp"
#include "support/child.hpp"
#include "support/standin_report.hpp"
#include "support/support.hpp"

namespace quillora::test::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Rgb kBackground{0xf6, 0xf5, 0xf1};
constexpr auto kBoot = 60s;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The digits right after `key` in `text`, if any.
std::optional<int> number_after(const std::string& text, const std::string& key) {
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < text.size() && text[at] == ' ') ++at;
    auto end = text.find_first_not_of("0123456789", at);
    if (end == at) return std::nullopt;
    return std::stoi(text.substr(at, end - at));
}

// One copy of the shell with its own HOME, on a session's desktop.
class Shell {
public:
    Shell(Session& session, std::map<std::string, std::string> extra = {},
          const std::string& program = QUILLORA_DESKTOP_EXE)
        : session_(session) {
        fs::create_directories(data_dir());
        fs::create_directories(reports());
        env_ = session.env();
        env_["HOME"] = home_.path().string();
        env_["QUILLORA_DESKTOP_RESOURCES"] = standin_resources().string();
        env_["QUILLORA_STANDIN_REPORT_DIR"] = reports().string();
        env_["-QUILLORA_STANDIN"] = "";
        env_["-XDG_DATA_HOME"] = "";
        for (auto& [k, v] : extra) env_[k] = v;
        program_ = program;
    }

    void unset(const std::string& name) {
        env_.erase(name);
        env_["-" + name] = "";
    }
    void set(const std::string& name, const std::string& value) { env_[name] = value; }
    const fs::path& home() const { return home_.path(); }

    void start() { child_ = launch(); }
    std::unique_ptr<Child> launch() {
        static int n = 0;
        std::vector<std::string> argv{program_};
        // Through env(1): Child starts everything in the test's own directory.
        if (cwd_) argv = {"env", "-C", cwd_->string(), program_};
        const auto output = home_.path() / ("shell-" + std::to_string(n++) + ".out");
        return std::make_unique<Child>(start_program(argv, env_, output));
    }
    void run_in(const fs::path& dir) { cwd_ = dir; }
    Child& child() { return *child_; }

    fs::path data_dir() const { return data_dir_in(home_.path()); }
    fs::path reports() const { return home_.path() / "reports"; }
    std::string desktop_log() const { return read_text(data_dir() / "logs/desktop.log"); }
    std::string backend_log() const { return read_text(data_dir() / "logs/backend.log"); }
    bool logged(const std::string& part, std::chrono::milliseconds limit = kBoot) const {
        return eventually([&] { return contains(desktop_log(), part); }, limit);
    }

    // Process ids of the services that started, from the stand-ins' own reports.
    std::vector<int> service_pids() const {
        std::vector<int> pids;
        for (const char* name : {"backend", "qdrant", "sysaudio"}) {
            if (auto pid = standin_pid(reports(), name)) pids.push_back(*pid);
        }
        return pids;
    }

    // The main window of this copy as the window manager lists it (managed
    // windows only: a hidden window is withdrawn and drops out).
    std::optional<std::string> main_window() {
        auto list = session_.tool({"wmctrl", "-lp"});
        if (!list) return std::nullopt;
        std::istringstream in(*list);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string id, desktop;
            int pid = 0;
            fields >> id >> desktop >> pid;
            if (line.ends_with(" Quillora") && (!child_ || pid == child_->pid())) return id;
        }
        return std::nullopt;
    }
    bool shown() {
        auto id = main_window();
        return id && session_.viewable(*id);
    }

private:
    Session& session_;
    TempDir home_;
    std::map<std::string, std::string> env_;
    std::string program_;
    std::optional<fs::path> cwd_;
    std::unique_ptr<Child> child_;
};

int dark_pixels(Session& session) {
    auto shot = session.screenshot();
    // Below the title bar and clear of the tray, where only the page paints.
    return shot.count_darker_than(80, 0, 40, shot.width, shot.height - 40);
}

// ---- the application shell on its own -------------------------------------

// After the loop has ended, a request to exit still ends the process, with
// the status it asks for. (The rest of the loop's and the bridge's contract
// runs in platform_contract_gtk.) Assistive technology names the
// application as people know it.
TEST(RunLoop, ALateExitRequestEndsTheProcess) {
    Session session({.tray = false});
    auto out = session.dir() / "probe.out";
    auto env = session.env();
    env["PROBE_LATE_EXIT"] = "7";
    Child probe = start_program({QUILLORA_BRIDGE_PROBE}, env, out);
    ASSERT_TRUE(eventually([&] { return contains(read_text(out), "ready\n"); }, 30s)) << read_text(out);
    // Not the application id that names its windows' class.
    EXPECT_TRUE(contains(read_text(out), "\naccessible_name Quillora\n")) << read_text(out);
    probe.signal(SIGINT);
    EXPECT_EQ(probe.wait(20s), 7);
    EXPECT_TRUE(contains(read_text(out), "run returned 0\n")) << read_text(out);
}

// The failure page over the real splash's styles, read back as text: a
// heading, the sentence for its kind, then the message, a mixed-case path in
// its own case, above the log pointer, in one selectable left-aligned column,
// then the three buttons; markup in the message stays text. Every word of the
// page's own in either language.
// A logs button whose call is rejected (no program opened the folder) shows
// one line that says so and where the logs are; until then it is hidden.
TEST(FailurePage, ShowsTheMessageInItsOwnCaseAboveTheLogPointer) {
    struct Case {
        const char* chinese;
        const char* open_fails;
        const char* heading;
        const char* summary;
        const char* see;
        const char* buttons;
        const char* open_failed;
    } cases[] = {
        {"0", "0", "Quillora could not start", "The vector store did not start.", "See ",
         "Try again|Open logs folder|Quit", "hidden"},
        {"1", "0", "Quillora 无法启动", "向量存储没有启动。", "详情请查看 ", "重试|打开日志文件夹|退出", "hidden"},
        {"0", "1", "Quillora could not start", "The vector store did not start.", "See ",
         "Try again|Open logs folder|Quit",
         "No program could open the folder. The logs are in ~/.local/share/Quillora/logs/"},
        {"1", "1", "Quillora 无法启动", "向量存储没有启动。", "详情请查看 ", "重试|打开日志文件夹|退出",
         "没有程序能打开该文件夹。日志在 ~/.local/share/Quillora/logs/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.heading) + (*c.open_fails == '1' ? ", open fails" : ""));
        Session session({.tray = false});
        auto out = session.dir() / "probe.out";
        auto env = session.env();
        env["PROBE_FAILURE_MESSAGE"] = "qdrant missing: /tmp/Res/Qdrant <b>x</b>";
        env["PROBE_FAILURE_CHINESE"] = c.chinese;
        env["PROBE_OPEN_FAILS"] = c.open_fails;
        Child probe = start_program({QUILLORA_BRIDGE_PROBE}, env, out);
        ASSERT_TRUE(eventually([&] { return contains(read_text(out), " page "); }, 60s)) << read_text(out);
        std::string seen = read_text(out);
        // Heading, sentence, message, pointer, buttons: line breaks between
        // them as WebKit's innerText gives them.
        EXPECT_TRUE(contains(seen, std::string(R"( text=")") + c.heading + R"(\n\n)" + c.summary +
                                       R"(\nqdrant missing: /tmp/Res/Qdrant <b>x</b>\n)" + c.see +
                                       R"(~/.local/share/Quillora/logs/\n)"))
            << seen;
        EXPECT_TRUE(contains(seen, " above=true ")) << seen;
        EXPECT_TRUE(contains(seen, " same_left=true ")) << seen;
        EXPECT_TRUE(contains(seen, " select=text")) << seen;
        EXPECT_TRUE(contains(seen, std::string(" heading=") + c.heading + " ")) << seen;
        EXPECT_TRUE(contains(seen, std::string(" buttons=") + c.buttons + " heading=")) << seen;
        EXPECT_TRUE(contains(seen, std::string(" open_failed=") + c.open_failed + " same_left=")) << seen;
        probe.signal(SIGTERM);
        EXPECT_EQ(probe.wait(20s), 0);
    }
}

// ---- the program ------------------------------------------------------------

TEST(Desktop, ShowsTheSplashThenTheBackendPage) {
    Session session;
    // A backend that takes a while keeps the splash up long enough to look at.
    Shell shell(session, {{"QUILLORA_STANDIN", "backend:late=4"}});
    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));

    // The launcher's StartupWMClass names this window, and the window manager
    // gets the icon at every size.
    std::string wm_class, wm_icon;
    for (const auto& id : session.windows_named("Quillora", true)) {
        if (auto g = session.geometry(id); !g || g->width <= 64) continue;
        wm_class = session.tool({"xprop", "-id", id, "WM_CLASS"}).value_or("");
        wm_icon = session.tool({"xprop", "-id", id, "_NET_WM_ICON"}).value_or("");
    }
    EXPECT_TRUE(contains(wm_class, "= \"app.quillora.desktop\", \"app.quillora.desktop\"")) << wm_class;
    std::string sizes;  // xprop draws each icon below a line "Icon (W x H):"
    for (auto at = wm_icon.find("Icon ("); at != std::string::npos; at = wm_icon.find("Icon (", at + 1))
        sizes += wm_icon.substr(at + 6, wm_icon.find(')', at) - at - 6) + ";";
    // GDK leaves out the icons that no longer fit one X request (256 px on a
    // server without big requests), so the small ones come first.
    EXPECT_TRUE(sizes.starts_with("16 x 16;24 x 24;32 x 32;48 x 48;64 x 64;128 x 128;")) << sizes;

    // The splash: the window's background colour, grey text and nothing darker.
    ASSERT_TRUE(eventually(
        [&] {
            auto shot = session.screenshot();
            return shot.count_equal(kBackground, 0, 40, shot.width, shot.height - 40) > shot.width * shot.height / 2;
        },
        20s));
    EXPECT_EQ(dark_pixels(session), 0);
    EXPECT_FALSE(contains(shell.desktop_log(), "\nready "));

    ASSERT_TRUE(shell.logged("\nready http://127.0.0.1:")) << shell.desktop_log();
    EXPECT_TRUE(eventually([&] { return dark_pixels(session) > 500; }, 30s));
    EXPECT_TRUE(eventually([&] { return contains(shell.backend_log(), "GET /?v="); }));

    // The shell sets this for its own web view (here, without a GPU render
    // node); the services keep the environment the shell was started with.
    for (const char* service : {"backend", "qdrant", "sysaudio"}) {
        const auto report = read_standin_report(shell.reports(), service);
        ASSERT_TRUE(report) << service;
        EXPECT_TRUE(report->env.contains("HOME")) << service;
        EXPECT_FALSE(report->env.contains("WEBKIT_DISABLE_DMABUF_RENDERER")) << service;
    }
}

// The splash centres its one line; the failure page sets the message from
// the left edge, in the same grey, so text in the left third tells them apart.
int left_third_text(Session& session) {
    auto shot = session.screenshot();
    int x = 10, y = 60, w = shot.width / 3 - 10, h = shot.height - 70;
    return w * h - shot.count_equal(kBackground, x, y, w, h);
}

TEST(Desktop, AFailedBootShowsTheFailurePage) {
    Session session;
    // The vector store's delay keeps the splash up long enough to look at it;
    // the backend's exit then ends the boot at once.
    Shell shell(session, {{"QUILLORA_STANDIN", "qdrant:late=3,backend:exit"}});
    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    ASSERT_TRUE(shell.logged("sysaudio ready")) << shell.desktop_log();
    EXPECT_EQ(left_third_text(session), 0);
    ASSERT_TRUE(shell.logged("ERROR backend exited with status 3 before it became ready")) << shell.desktop_log();
    EXPECT_TRUE(eventually([&] { return left_third_text(session) > 300; }, 30s));
    EXPECT_TRUE(shell.shown());
    EXPECT_TRUE(shell.child().running());
}

// A boot that fails before the splash has even finished loading must still
// end on the failure page, not leave the splash up forever.
TEST(Desktop, AnImmediateFailureStillReplacesTheSplash) {
    Session session;
    Shell shell(session, {{"QUILLORA_DESKTOP_RESOURCES", "/nonexistent/quillora-resources"}});
    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    ASSERT_TRUE(shell.logged("ERROR qdrant missing: /nonexistent/quillora-resources/qdrant")) << shell.desktop_log();
    EXPECT_TRUE(eventually([&] { return left_third_text(session) > 300; }, 30s));
}

// The numbers of an xprop answer ("NAME(CARDINAL) = 0, 24, 1280, 776").
std::vector<long> cardinals(const std::optional<std::string>& xprop) {
    std::vector<long> values;
    if (!xprop) return values;
    auto eq = xprop->find('=');
    if (eq == std::string::npos) return values;
    std::istringstream in(xprop->substr(eq + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::atol(item.c_str()));
    return values;
}

// The window with the frame the window manager put around it, in root coordinates.
std::optional<Geometry> framed(Session& session, const std::string& id) {
    auto extents = cardinals(session.tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}));
    auto info = session.tool({"xwininfo", "-id", id});
    if (extents.size() != 4 || !info) return std::nullopt;
    Geometry g;
    g.x = number_after(*info, "Absolute upper-left X:").value_or(-1) - static_cast<int>(extents[0]);
    g.y = number_after(*info, "Absolute upper-left Y:").value_or(-1) - static_cast<int>(extents[2]);
    g.width = number_after(*info, "Width:").value_or(0) + static_cast<int>(extents[0] + extents[1]);
    g.height = number_after(*info, "Height:").value_or(0) + static_cast<int>(extents[2] + extents[3]);
    return g;
}

// On first show the window, title bar and borders included, covers the
// work area (the screen less trayer's strut) and not a pixel more.
TEST(Desktop, TheWindowWithItsFrameFitsTheWorkArea) {
    Session session;
    Shell shell(session, {{"QUILLORA_DESKTOP_RESOURCES", "/nonexistent/quillora-resources"}});
    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    auto area = cardinals(session.tool({"xprop", "-root", "_NET_WORKAREA"}));
    ASSERT_GE(area.size(), 4u);
    std::optional<Geometry> frame;
    auto inside = [&] {
        auto id = shell.main_window();
        frame = id ? framed(session, *id) : std::nullopt;
        return frame && frame->x >= area[0] && frame->y >= area[1] && frame->x + frame->width <= area[0] + area[2] &&
               frame->y + frame->height <= area[1] + area[3];
    };
    EXPECT_TRUE(eventually(inside, 20s)) << (frame ? std::to_string(frame->x) + "," + std::to_string(frame->y) + " " +
                                                         std::to_string(frame->width) + "x" +
                                                         std::to_string(frame->height)
                                                   : std::string("no frame"))
                                         << " in " << area[0] << "," << area[1] << " " << area[2] << "x" << area[3];
    // Filling it, not merely inside it.
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->width, area[2] - 2);
    EXPECT_GE(frame->height, area[3] - 2);
}

// Moved and resized through the window manager, then maximized with it,
// the window comes back as it was left on each next launch; a window put
// back maximized returns to the kept size when the user un-maximizes it.
TEST(Desktop, TheWindowComesBackAsTheUserLeftIt) {
    Session session;
    Shell shell(session, {{"QUILLORA_DESKTOP_RESOURCES", "/nonexistent/quillora-resources"}});
    auto geometry = [&] {
        auto id = shell.main_window();
        return id ? framed(session, *id) : std::nullopt;
    };
    auto maximized = [&] {
        auto id = shell.main_window();
        auto state = id ? session.tool({"xprop", "-id", *id, "_NET_WM_STATE"}) : std::nullopt;
        return state && contains(*state, "_NET_WM_STATE_MAXIMIZED_VERT") &&
               contains(*state, "_NET_WM_STATE_MAXIMIZED_HORZ");
    };
    auto near = [](const std::optional<Geometry>& a, const Geometry& b) {
        return a && std::abs(a->x - b.x) <= 2 && std::abs(a->y - b.y) <= 2 && std::abs(a->width - b.width) <= 2 &&
               std::abs(a->height - b.height) <= 2;
    };
    auto describe = [](const std::optional<Geometry>& g) {
        return g ? std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
                       std::to_string(g->height)
                 : std::string("no window");
    };
    auto quit = [&] {
        shell.child().signal(SIGTERM);
        EXPECT_EQ(shell.child().wait(20s), 0);
    };

    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    auto area = cardinals(session.tool({"xprop", "-root", "_NET_WORKAREA"}));
    ASSERT_GE(area.size(), 4u);
    // First launch: over the work area, as always; the user's moves come after.
    ASSERT_TRUE(eventually(
        [&] {
            auto g = geometry();
            return g && g->width >= area[2] - 2;
        },
        30s));
    auto id = shell.main_window();
    ASSERT_TRUE(id);
    session.tool({"xdotool", "windowsize", "--sync", *id, "700", "500"});
    session.tool({"xdotool", "windowmove", "--sync", *id, "150", "120"});
    std::optional<Geometry> left;
    ASSERT_TRUE(eventually(
        [&] {
            left = geometry();
            return left && left->width < 800 && left->x > 100;
        },
        10s));
    quit();
    EXPECT_TRUE(contains(read_text(shell.data_dir() / "window-state"), "maximized 0\n"));

    shell.start();
    ASSERT_TRUE(eventually([&] { return near(geometry(), *left); }, 30s))
        << describe(geometry()) << " instead of " << describe(left);
    EXPECT_FALSE(maximized());
    id = shell.main_window();
    ASSERT_TRUE(id);
    session.tool({"wmctrl", "-i", "-r", *id, "-b", "add,maximized_vert,maximized_horz"});
    ASSERT_TRUE(eventually(maximized, 10s));
    quit();
    const std::string kept = read_text(shell.data_dir() / "window-state");
    EXPECT_TRUE(contains(kept, "maximized 1\n")) << kept;
    EXPECT_TRUE(contains(kept, "width 700\nheight 500\n")) << kept;

    shell.start();
    ASSERT_TRUE(eventually(maximized, 30s));
    id = shell.main_window();
    ASSERT_TRUE(id);
    session.tool({"wmctrl", "-i", "-r", *id, "-b", "remove,maximized_vert,maximized_horz"});
    EXPECT_TRUE(eventually([&] { return near(geometry(), *left); }, 10s))
        << describe(geometry()) << " instead of " << describe(left);
    quit();
    EXPECT_TRUE(contains(shell.desktop_log(), "run ended: signal 15 (SIGTERM); exit status 0\n"));
}

// The failure page's Quit button (reached with real key presses, in the
// Chinese page) takes the normal exit path: status 0, no service left.
TEST(Desktop, TheFailurePagesQuitButtonQuits) {
    Session session;
    Shell shell(session, {{"QUILLORA_STANDIN", "backend:exit"}});
    write_file(shell.data_dir() / "config.yaml", "locale: zh-CN\n");
    shell.start();
    ASSERT_TRUE(shell.logged("ERROR backend exited with status 3 before it became ready")) << shell.desktop_log();
    auto services = shell.service_pids();
    ASSERT_EQ(services.size(), 3u) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return left_third_text(session) > 300; }, 30s));
    auto id = shell.main_window();
    ASSERT_TRUE(id);
    session.tool({"xdotool", "windowactivate", "--sync", *id});
    // First "Try again", then the logs button, then Quit.
    session.tool({"xdotool", "key", "--clearmodifiers", "Tab", "Tab", "Tab", "Return"});
    EXPECT_EQ(shell.child().wait(30s), 0) << shell.desktop_log();
    for (int pid : services) EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
}

// The processes below `root` whose name (as /proc/PID/comm has it, at most
// 15 bytes) is `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
    std::vector<pid_t> found;
    for (pid_t pid : descendants_of(root)) {
        std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
        if (comm == name + "\n") found.push_back(pid);
    }
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// WebKit's web process dies under the page: the page comes back; when it
// keeps dying, the failure page says so and the shell stays up.
TEST(Desktop, ACrashedWebProcessIsReloadedAndACrashLoopShowsTheFailurePage) {
    Session session;
    Shell shell(session);
    shell.start();
    ASSERT_TRUE(shell.logged("\nready http://127.0.0.1:")) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return occurrences(shell.backend_log(), "GET /?v=") == 1; }));
    ASSERT_TRUE(eventually([&] { return dark_pixels(session) > 500; }, 30s));

    const std::string web_process = "WebKitWebProces";  // comm keeps 15 bytes
    auto kill_web_process = [&] {
        std::vector<pid_t> pids;
        if (!eventually([&] { return !(pids = descendants_named(shell.child().pid(), web_process)).empty(); }, 30s))
            return false;
        for (pid_t pid : pids) signal_process(pid, SIGKILL);
        return true;
    };
    ASSERT_TRUE(kill_web_process());
    EXPECT_TRUE(shell.logged("window main: the web process crashed; the page is loaded again\n", 30s))
        << shell.desktop_log();
    // The backend's page is asked for again and painted again.
    EXPECT_TRUE(eventually([&] { return occurrences(shell.backend_log(), "GET /?v=") == 2; }, 30s))
        << shell.backend_log();
    EXPECT_TRUE(eventually([&] { return dark_pixels(session) > 500; }, 30s));

    // Twice more within the minute: a loop.
    ASSERT_TRUE(eventually([&] { return occurrences(shell.backend_log(), "GET /?v=") == 2; }, 30s));
    ASSERT_TRUE(kill_web_process());
    ASSERT_TRUE(eventually([&] { return occurrences(shell.backend_log(), "GET /?v=") == 3; }, 30s))
        << shell.backend_log();
    ASSERT_TRUE(kill_web_process());
    EXPECT_TRUE(
        shell.logged("window main: the page keeps crashing (its web process ended 3 times within a minute)\n", 30s))
        << shell.desktop_log();
    // The failure page, not the backend's page once more.
    EXPECT_TRUE(eventually([&] { return left_third_text(session) > 300; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(shell.backend_log(), "GET /?v="), 3u);
    EXPECT_TRUE(shell.child().running());
}

// The bus and accessibility helpers running now that were started for this
// display (their environment names it), as "name pid" lines.
std::set<std::string> bus_helpers_of(const std::string& display) {
    static const std::set<std::string> names{"dbus-daemon", "dbus-launch", "at-spi-bus-laun", "at-spi2-registr"};
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = read_text(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!names.contains(comm)) continue;
        std::string environ = read_text(entry.path() / "environ");
        std::string wanted = "DISPLAY=" + display;
        for (std::size_t at = 0; at < environ.size();) {
            auto end = environ.find('\0', at);
            if (end == std::string::npos) end = environ.size();
            if (environ.compare(at, end - at, wanted) == 0) found.insert(comm + " " + id);
            at = end + 1;
        }
    }
    return found;
}

// Without a session bus, GTK and WebKit would have one autolaunched for the
// display, and the accessibility bus with it, all outliving the shell.
TEST(Desktop, WithoutASessionBusAStartAndQuitLeavesNoBusBehind) {
    Session session;
    TempDir runtime;  // no "bus" socket in it
    ::chmod(runtime.path().c_str(), 0700);
    Shell shell(session, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_A11Y"}) shell.unset(name);
    const auto before = bus_helpers_of(session.display());
    shell.start();
    ASSERT_TRUE(shell.logged("\nready http://127.0.0.1:")) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return dark_pixels(session) > 500; }, 30s));
    shell.child().signal(SIGTERM);
    ASSERT_EQ(shell.child().wait(30s), 0);
    std::this_thread::sleep_for(1s);
    std::string left;
    for (const auto& helper : bus_helpers_of(session.display()))
        if (!before.contains(helper)) left += helper + "; ";
    EXPECT_EQ(left, "");
    // The services got the environment the shell was started with.
    const auto report = read_standin_report(shell.reports(), "backend");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->env.contains("HOME"));
    EXPECT_FALSE(report->env.contains("NO_AT_BRIDGE"));
    EXPECT_FALSE(report->env.contains("DBUS_SESSION_BUS_ADDRESS"));
}

// With a HOME that is not UTF-8, WebKit finds no home folder for its website
// data and cache; they still go to the shell's own folders, never to the
// directory it was started in.
TEST(Desktop, WebsiteDataAndCacheStayOutOfTheWorkingDirectory) {
    Session session;
    TempDir tmp, cwd;
    Shell shell(session, {{"TMPDIR", tmp.path().string()}});
    const fs::path home = shell.home() / "h\xff";
    fs::create_directories(home);
    shell.unset("XDG_CACHE_HOME");
    shell.unset("XDG_DATA_HOME");
    // HOME not UTF-8: the data directory falls back under TMPDIR.
    shell.set("HOME", home.string());
    shell.run_in(cwd.path());
    const fs::path data = tmp.path() / ("quillora-" + std::to_string(::getuid()));
    shell.start();
    auto log = [&] { return read_text(data / "logs/desktop.log"); };
    ASSERT_TRUE(eventually([&] { return contains(log(), "\nready http://127.0.0.1:"); }, kBoot)) << log();
    ASSERT_TRUE(eventually([&] { return dark_pixels(session) > 500; }, 30s));
    shell.child().signal(SIGTERM);
    ASSERT_EQ(shell.child().wait(30s), 0);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(cwd.path())) left += entry.path().string() + " ";
    EXPECT_EQ(left, "");
    EXPECT_TRUE(fs::exists(data / "webkit")) << "website data";
    // No usable home: the cache sits beside the data.
    EXPECT_TRUE(fs::exists(data / "cache/webkit")) << "website cache";
    EXPECT_FALSE(fs::exists(home / ".cache/Quillora"));
}

// The web view's folders hold the backend's pages and cookies: this user's
// alone, made so, and narrowed with a log line where they were left open.
TEST(Desktop, WebsiteDataAndCacheAreThisUsersAlone) {
    Session session;
    Shell shell(session);
    shell.unset("XDG_CACHE_HOME");
    const fs::path data = shell.data_dir() / "webkit";
    const fs::path cache = shell.home() / ".cache/Quillora/webkit";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0755));
    shell.start();
    auto log = [&] { return read_text(shell.data_dir() / "logs/desktop.log"); };
    ASSERT_TRUE(eventually([&] { return contains(log(), "\nready http://127.0.0.1:"); }, kBoot)) << log();
    EXPECT_TRUE(contains(log(), "web view folder " + data.string() + " was open to others: made private\n")) << log();
    for (const auto& folder : {data, cache}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    shell.child().signal(SIGTERM);
    EXPECT_EQ(shell.child().wait(30s), 0);
}

// A desktop with no tray host at all: one log line, and the shell carries on;
// closing the window is then the way to quit.
TEST(Desktop, WithoutAnyTrayHostTheShellRunsOnAndClosingQuits) {
    Session session({.tray = false});
    Shell shell(session);
    shell.start();
    ASSERT_TRUE(shell.logged("\nready http://127.0.0.1:")) << shell.desktop_log();
    EXPECT_TRUE(contains(shell.desktop_log(), "tray failed: no system tray host\n")) << shell.desktop_log();
    EXPECT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    EXPECT_TRUE(shell.child().running());
    auto services = shell.service_pids();
    ASSERT_EQ(services.size(), 3u) << shell.desktop_log();

    session.tool({"wmctrl", "-c", "Quillora"});
    EXPECT_EQ(shell.child().wait(30s), 0);
    for (int pid : services) EXPECT_FALSE(process_running(pid)) << pid;
    EXPECT_TRUE(contains(shell.desktop_log(), "window closed without a tray icon: quitting\n")) << shell.desktop_log();
}

// A panel that starts after the shell: the icon is added then, its image kept
// in the user's runtime directory until the shell ends; a folder left there
// by a copy that died is cleared at the start.
void tray_host_that_starts_later_gets_the_icon(bool sni) {
    Session session({.tray = false, .session_bus = sni});
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const pid_t dead = ended_pid();
    const fs::path stale = runtime.path() / ("quillora-tray-" + std::to_string(dead));
    fs::create_directories(stale);
    write_file(stale / "quillora-tray.png", "old");
    // Not ours to remove, though named like a left-over: a file, and (when
    // the test may make one) another user's folder.
    const fs::path file = runtime.path() / ("quillora-tray-" + std::to_string(dead + 1000000));
    write_file(file, "someone's");
    const fs::path foreign = runtime.path() / ("quillora-tray-" + std::to_string(dead + 2000000));
    fs::create_directories(foreign);
    write_file(foreign / "theirs", "theirs");
    const bool has_foreign = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

    Shell shell(session, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    shell.start();
    ASSERT_TRUE(shell.logged("tray failed: no system tray host\n")) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));

    if (sni) {
        session.start_sni_watcher();
        ASSERT_TRUE(eventually([&] { return session.sni_menu().size() == 2; }, 15s));
        const fs::path icons = runtime.path() / ("quillora-tray-" + std::to_string(shell.child().pid()));
        EXPECT_TRUE(fs::exists(icons / "quillora-tray.png"));
        for (const char* size : {"16x16", "24x24", "256x256"})
            EXPECT_TRUE(fs::exists(icons / "hicolor" / size / "apps/quillora-tray.png")) << size;
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::is_regular_file(file));
        if (has_foreign) {
            EXPECT_TRUE(fs::exists(foreign / "theirs"));
        }
    } else {
        session.start_tray();
        ASSERT_TRUE(eventually([&] { return session.tray_icon().has_value(); }, 15s));
    }
    EXPECT_TRUE(shell.logged("tray added: a tray host appeared\n")) << shell.desktop_log();

    // Closing hides again, now that the icon can bring the window back.
    session.tool({"wmctrl", "-c", "Quillora"});
    ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(shell.child().running());

    shell.child().signal(SIGTERM);
    EXPECT_EQ(shell.child().wait(30s), 0);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(runtime.path()))
        if (entry.path() != file && !entry.path().string().starts_with(foreign.string()))
            left += entry.path().string() + " ";
    EXPECT_EQ(left.find("quillora-tray-"), std::string::npos) << left;
}

TEST(Desktop, AnXEmbedTrayThatStartsLaterGetsTheIcon) { tray_host_that_starts_later_gets_the_icon(false); }

TEST(Desktop, AStatusNotifierWatcherThatStartsLaterGetsTheIcon) { tray_host_that_starts_later_gets_the_icon(true); }

// XEmbed tray (trayer) and activation without a session bus.
TEST(Desktop, CloseHidesAndTheTrayOrASecondLaunchBringsTheWindowBack) {
    Session session;
    Shell shell(session);
    shell.start();
    ASSERT_TRUE(shell.logged("\nready http:")) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return session.tray_icon().has_value(); }));
    auto icon = *session.tray_icon();
    auto services = shell.service_pids();
    ASSERT_EQ(services.size(), 3u) << shell.desktop_log();

    session.tool({"wmctrl", "-c", "Quillora"});
    ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
    for (int pid : services) EXPECT_TRUE(process_running(pid)) << pid;
    EXPECT_TRUE(shell.child().running());

    // A right click opens the menu and leaves the window alone.
    session.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(shell.shown());
    session.tool({"xdotool", "key", "Escape"});

    session.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
    EXPECT_TRUE(eventually([&] { return shell.shown(); }));

    session.tool({"wmctrl", "-c", "Quillora"});
    ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
    auto second = shell.launch();
    EXPECT_EQ(second->wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return shell.shown(); }));

    // The signal the run command sends: the normal exit, services stopped.
    shell.child().signal(SIGTERM);
    EXPECT_EQ(shell.child().wait(30s), 0);
    for (int pid : services) EXPECT_FALSE(process_running(pid)) << pid;
}

unsigned long window_number(const std::string& id) { return std::strtoul(id.c_str(), nullptr, 0); }
// As xdotool prints it.
std::string window_number_text(const std::string& id) { return std::to_string(window_number(id)); }

bool active(Session& session, const std::string& id) {
    auto out = session.tool({"xdotool", "getactivewindow"});
    return out && !out->empty() && std::strtoul(out->c_str(), nullptr, 10) == window_number(id);
}

bool minimized(Session& session, const std::string& id) {
    auto out = session.tool({"xprop", "-id", id, "_NET_WM_STATE"});
    return out && contains(*out, "_NET_WM_STATE_HIDDEN");
}

// The windows of ours that are mapped and larger than a tray icon.
std::set<std::string> mapped_main_windows(Session& session) {
    std::set<std::string> ids;
    for (const auto& id : session.windows_named("Quillora", true))
        if (auto g = session.geometry(id); g && g->width > 64) ids.insert(id);
    return ids;
}

// Two copies on two data directories on one desktop: a second launch of
// either reaches that one only, and brings its window forward whether it is
// covered, minimized or hidden; the launch itself draws nothing.
void second_launch_brings_its_own_copy_forward(bool bus) {
    Session session({.session_bus = bus});
    Shell a(session), b(session);
    a.start();
    ASSERT_TRUE(a.logged("\nready http:")) << a.desktop_log();
    ASSERT_TRUE(eventually([&] { return a.shown(); }, 30s));
    b.start();  // its window opens over a's
    ASSERT_TRUE(b.logged("\nready http:")) << b.desktop_log();
    ASSERT_TRUE(eventually([&] { return b.shown(); }, 30s));
    auto main_a = a.main_window(), main_b = b.main_window();
    ASSERT_TRUE(main_a && main_b);
    const std::string wa = *main_a, wb = *main_b;
    ASSERT_TRUE(eventually([&] { return active(session, wb); }));
    const std::string log_a = a.desktop_log();

    auto launch_and_watch = [&](Shell& shell) {
        auto second = shell.launch();
        std::set<std::string> seen;
        while (second->running()) {
            auto now = mapped_main_windows(session);
            seen.insert(now.begin(), now.end());
        }
        EXPECT_EQ(second->wait(30s), 0);
        seen.erase(window_number_text(wa));
        seen.erase(window_number_text(wb));
        EXPECT_TRUE(seen.empty()) << "the giving-way copy showed a window";
    };

    // Covered.
    launch_and_watch(a);
    EXPECT_TRUE(eventually([&] { return active(session, wa); })) << "covered";
    EXPECT_TRUE(b.shown());
    // The copy that gave way wrote nothing; the running one logged the request.
    const std::string logged_a = log_a + "reopen requested: the window is shown already\n";
    EXPECT_TRUE(eventually([&] { return a.desktop_log() == logged_a; })) << a.desktop_log();

    // Minimized.
    session.tool({"xdotool", "windowminimize", wa});
    ASSERT_TRUE(eventually([&] { return minimized(session, wa); }));
    launch_and_watch(a);
    EXPECT_TRUE(eventually([&] { return !minimized(session, wa) && active(session, wa); })) << "minimized";

    // Hidden, and the other copy hidden too: only the launched one comes back.
    session.tool({"wmctrl", "-i", "-c", wa});
    session.tool({"wmctrl", "-i", "-c", wb});
    ASSERT_TRUE(eventually([&] { return !a.shown() && !b.shown(); }));
    launch_and_watch(a);
    EXPECT_TRUE(eventually([&] { return a.shown(); })) << "hidden";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(b.shown());
    launch_and_watch(b);
    EXPECT_TRUE(eventually([&] { return b.shown(); }));

    a.child().signal(SIGTERM);
    b.child().signal(SIGTERM);
    EXPECT_EQ(a.child().wait(30s), 0);
    EXPECT_EQ(b.child().wait(30s), 0);
}

TEST(Desktop, ASecondLaunchBringsItsOwnCopyForwardOverTheSocket) { second_launch_brings_its_own_copy_forward(false); }

TEST(Desktop, ASecondLaunchBringsItsOwnCopyForwardOverTheSessionBus) {
    second_launch_brings_its_own_copy_forward(true);
}

// What a second launch printed (its standard output and error).
std::string launch_output(const Shell& shell) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(shell.home()))
        if (entry.path().filename().string().starts_with("shell-")) all += read_text(entry.path());
    return all;
}

// The channel lies in a folder only this user may enter ("run" in the data
// directory). A folder someone else could use, or a first copy that cannot
// answer (stopped), costs a second launch a few seconds and a line saying
// why, on its standard error and in the desktop log; it never hangs.
TEST(Desktop, ASecondLaunchThatCannotReachTheFirstSaysWhyWithinSeconds) {
    struct Case {
        const char* name;
        bool open_folder;    // "run" made 0777 before the first copy starts
        bool stop_first;     // the first copy stopped before the second launch
        std::string reason;  // "{run}" stands for the folder
    } cases[] = {
        {"folder open to others", true, false, "{run} is open to other users"},
        {"first copy stopped", false, true, "{run}/bring-forward.sock: the running copy did not answer within 3 s"},
    };
    Session session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(session, {{"QUILLORA_DESKTOP_RESOURCES", "/nonexistent"}});
        const fs::path run = fs::canonical(shell.data_dir()) / "run";
        std::string reason = c.reason;
        reason.replace(reason.find("{run}"), 5, run.string());
        if (c.open_folder) {
            fs::create_directory(run);
            ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
        }
        shell.start();
        ASSERT_TRUE(shell.logged("\nERROR ")) << shell.desktop_log();
        if (c.open_folder) {
            EXPECT_TRUE(shell.logged("reopen listener failed: " + run.string() + " is open to other users\n"))
                << shell.desktop_log();
        }
        if (c.stop_first) shell.child().signal(SIGSTOP);
        auto second = shell.launch();
        EXPECT_EQ(second->wait(30s), 0);
        if (c.stop_first) shell.child().signal(SIGCONT);
        const std::string line = "could not reach the running copy: " + reason + "\n";
        EXPECT_TRUE(shell.logged(line, 10s)) << shell.desktop_log();
        EXPECT_TRUE(contains(launch_output(shell), line)) << launch_output(shell);
        shell.child().signal(SIGTERM);
        EXPECT_EQ(shell.child().wait(30s), 0);
    }
}

// The same home reached through a link finds the running copy through its
// instance file, and its channel too.
TEST(Desktop, ASecondLaunchThroughALinkedHomeBringsTheWindowBack) {
    Session session;
    // The stand-in services: on the failure page a launch would try again
    // and a close would quit.
    Shell shell(session);
    shell.start();
    ASSERT_TRUE(eventually([&] { return shell.shown(); }, 30s));
    auto window = shell.main_window();
    ASSERT_TRUE(window);
    session.tool({"wmctrl", "-i", "-c", *window});
    ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
    TempDir links;
    const fs::path link = links.path() / "home-link";
    fs::create_directory_symlink(shell.home(), link);
    shell.set("HOME", link.string());
    auto second = shell.launch();
    EXPECT_EQ(second->wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return shell.shown(); }, 10s));
    shell.child().signal(SIGTERM);
    EXPECT_EQ(shell.child().wait(30s), 0);
}

// Many copies started at once without a session bus: exactly one stays, it
// owns the channel, and a later launch brings its hidden window back.
TEST(Desktop, SimultaneousLaunchesLeaveTheSurvivorReachable) {
    Session session;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The stand-in services (on the failure page every launch would try
        // again, and closing would quit).
        Shell shell(session);
        std::vector<std::unique_ptr<Child>> copies;
        for (int i = 0; i < 20; ++i) copies.push_back(shell.launch());
        std::set<std::string> seen;
        auto still_running = [&] {
            int n = 0;
            for (auto& c : copies) n += c->running() ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(eventually(
            [&] {
                auto now = mapped_main_windows(session);
                seen.insert(now.begin(), now.end());
                return still_running() == 1 && !now.empty();
            },
            60s));
        Child* survivor = nullptr;
        for (auto& c : copies) {
            if (c->running())
                survivor = c.get();
            else
                EXPECT_EQ(c->wait(1s), 0);
        }
        ASSERT_NE(survivor, nullptr);
        EXPECT_EQ(seen.size(), 1u) << "only the survivor draws a window";
        ASSERT_EQ(shell.desktop_log().find("reopen listener failed"), std::string::npos) << shell.desktop_log();

        const std::string window = *mapped_main_windows(session).begin();
        session.tool({"wmctrl", "-i", "-c", window});
        ASSERT_TRUE(eventually([&] { return mapped_main_windows(session).empty(); }));
        auto later = shell.launch();
        EXPECT_EQ(later->wait(30s), 0);
        EXPECT_TRUE(eventually([&] { return mapped_main_windows(session).count(window) == 1; }));

        survivor->signal(SIGTERM);
        EXPECT_EQ(survivor->wait(30s), 0);
    }
}

// The keys every desktop window answers: Ctrl+W as the close button,
// Ctrl+Q as Quit (status 0, every service stopped). Real key presses (XTEST)
// into the focused window, with the page's text focus wherever it is; in a
// Russian layout the same keys give Cyrillic letters and still do the same.
TEST(Desktop, CtrlWHidesAndCtrlQQuits) {
    const struct {
        const char* layout;
        const char* w;
        const char* q;
    } layouts[] = {{nullptr, "ctrl+w", "ctrl+q"}, {"ru", "ctrl+Cyrillic_tse", "ctrl+Cyrillic_shorti"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.layout ? layout.layout : "us");
        Session session;  // with a tray host: without one, closing quits
        if (layout.layout) {
            ASSERT_TRUE(session.tool({"setxkbmap", layout.layout}));
        }
        Shell shell(session);
        shell.start();
        ASSERT_TRUE(shell.logged("\nready http:")) << shell.desktop_log();
        auto services = shell.service_pids();
        ASSERT_EQ(services.size(), 3u) << shell.desktop_log();
        auto press = [&](const std::string& keys) {
            auto id = shell.main_window();
            ASSERT_TRUE(id);
            session.tool({"xdotool", "windowactivate", "--sync", *id});
            session.tool({"xdotool", "key", "--clearmodifiers", keys});
        };

        press(layout.w);
        ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
        EXPECT_TRUE(shell.child().running());
        for (int pid : services) EXPECT_TRUE(process_running(pid)) << pid;

        auto second = shell.launch();  // brings the window back
        EXPECT_EQ(second->wait(30s), 0);
        ASSERT_TRUE(eventually([&] { return shell.shown(); }));
        press(layout.q);
        EXPECT_EQ(shell.child().wait(30s), 0);
        for (int pid : services) EXPECT_FALSE(process_running(pid)) << pid;
    }
}

// StatusNotifierItem host on a session bus: labels and clicks over dbusmenu.
TEST(Desktop, ChineseTrayLabelsFromConfigAndQuitFromTheMenu) {
    Session session({.tray = false, .sni_watcher = true});
    Shell shell(session);
    write_file(shell.data_dir() / "config.yaml", "ui:\n  locale: \"zh-CN\"\n");
    shell.start();
    ASSERT_TRUE(shell.logged("\nready http:")) << shell.desktop_log();
    std::vector<std::pair<int, std::string>> menu;
    ASSERT_TRUE(eventually([&] { return (menu = session.sni_menu()).size() == 2; }));
    EXPECT_EQ(menu[0].second, "显示 Quillora");
    EXPECT_EQ(menu[1].second, "退出 Quillora");

    // Activation over the session bus.
    session.tool({"wmctrl", "-c", "Quillora"});
    ASSERT_TRUE(eventually([&] { return !shell.shown(); }));
    auto second = shell.launch();
    EXPECT_EQ(second->wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return shell.shown(); }));

    auto services = shell.service_pids();
    ASSERT_EQ(services.size(), 3u);
    ASSERT_TRUE(session.sni_click(menu[1].first));
    EXPECT_EQ(shell.child().wait(30s), 0);
    for (int pid : services) EXPECT_FALSE(process_running(pid)) << pid;
}

TEST(Desktop, TheBackendPageRelabelsTheTrayMenu) {
    Session session({.tray = false, .sni_watcher = true});
    Shell shell(session, {{"QUILLORA_TEST_NAVIGATE", "http://127.0.0.1:{api}/?auto=zh-CN"}}, QUILLORA_NAVIGATING_EXE);
    shell.start();
    ASSERT_TRUE(eventually(
        [&] {
            auto menu = session.sni_menu();
            return menu.size() == 2 && menu[0].second == "Show Quillora";
        },
        kBoot));
    EXPECT_TRUE(eventually(
        [&] {
            auto menu = session.sni_menu();
            return menu.size() == 2 && menu[0].second == "显示 Quillora" && menu[1].second == "退出 Quillora";
        },
        kBoot))
        << shell.backend_log();
    EXPECT_TRUE(eventually([&] { return contains(shell.backend_log(), "bridge resolved locale=zh-CN"); }))
        << shell.backend_log();
}

// The user's own desktop programs for web and mail addresses: one stand-in
// that writes each address it is given to `record`.
void handle_links_with(Shell& shell, const fs::path& record) {
    const fs::path opener = shell.home() / "opener.sh";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    fs::create_directories(shell.home() / ".local/share/applications");
    fs::create_directories(shell.home() / ".config");
    write_file(shell.home() / ".local/share/applications/quillora-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\nExec=" + opener.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto"})
        defaults += std::string("x-scheme-handler/") + scheme + "=quillora-test-opener.desktop\n";
    write_file(shell.home() / ".config/mimeapps.list", defaults);
    shell.set("XDG_CONFIG_HOME", (shell.home() / ".config").string());
}

// A plain mail link and a page of another origin (the same server under
// another name, whose page would call the bridge) never replace the
// backend's page: the desktop's programs get them, and the page, still the
// backend's, answers afterwards.
TEST(Desktop, LinksThatLeaveTheBackendGoToTheDesktopAndThePageStays) {
    Session session;
    Shell shell(session,
                {{"QUILLORA_TEST_NAVIGATE", "mailto:desk@quillora.app http://localhost:{api}/?probe=1"},
                 {"QUILLORA_TEST_REPORT_PAGE", "1"}},
                QUILLORA_NAVIGATING_EXE);
    const fs::path opened = shell.home() / "opened";
    handle_links_with(shell, opened);
    shell.start();
    ASSERT_TRUE(eventually([&] { return contains(shell.backend_log(), "page-at "); }, kBoot))
        << shell.desktop_log() << shell.backend_log();
    std::string log = shell.backend_log();
    EXPECT_TRUE(contains(log, "bridge resolved page-at http://127.0.0.1:")) << log;
    EXPECT_FALSE(contains(log, "bridge rejected")) << log;
    EXPECT_TRUE(eventually([&] {
        auto record = read_text(opened);
        return contains(record, "mailto:desk@quillora.app\n") && contains(record, "http://localhost:");
    })) << read_text(opened)
        << shell.desktop_log();
}

// With no program for folders anywhere the desktop looks, "Open logs folder"
// writes why to the desktop log (its call is rejected; the page's line for
// that is tried with the probe above) and the shell stays up.
TEST(Desktop, OpenLogsFolderWithNoFileManagerSaysWhy) {
    Session session;
    Shell shell(session, {{"QUILLORA_STANDIN", "backend:exit"}});
    const fs::path nothing = shell.home() / "no handlers";
    fs::create_directories(nothing);
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME"}) shell.set(name, nothing.string());
    shell.start();
    ASSERT_TRUE(shell.logged("ERROR backend exited with status 3 before it became ready")) << shell.desktop_log();
    ASSERT_TRUE(eventually([&] { return left_third_text(session) > 300; }, 30s));
    auto id = shell.main_window();
    ASSERT_TRUE(id);
    session.tool({"xdotool", "windowactivate", "--sync", *id});
    // Past "Try again" to "Open logs folder".
    session.tool({"xdotool", "key", "--clearmodifiers", "Tab", "Tab", "Return"});
    EXPECT_TRUE(shell.logged("\nopen logs folder failed: no program could open file://", 30s)) << shell.desktop_log();
    EXPECT_TRUE(shell.child().running());
}

// The PNG's width and height from its header; zeros when it is not a PNG.
std::pair<int, int> png_size(const fs::path& path) {
    std::string bytes = read_text(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

// A tool run to completion within a time limit: its exit status (-1 when it
// did not end in time; it is then killed) and its output, both streams.
std::pair<int, std::string> run_step(Session& session, const std::vector<std::string>& argv,
                                     std::chrono::seconds limit = 60s) {
    static int n = 0;
    const auto out = session.dir() / ("step-" + std::to_string(n++) + ".out");
    int status;
    {
        Child child = start_program(argv, session.env(), out);
        status = child.wait(limit);
    }
    return {status, read_text(out)};
}

// The layout `cmake --install` makes, checked by the desktop's own
// validators, then the installed program, finding its resources and its
// watchdog in its private folder, booted to ready with its data in
// XDG_DATA_HOME.
TEST(Install, TheInstalledProgramRunsToReadyFromItsOwnLayout) {
    Session session({.tray = false});
    const fs::path prefix = session.dir() / "prefix";
    auto [installed, install_out] =
        run_step(session, {QUILLORA_CMAKE, "--install", binary_dir().string(), "--prefix", prefix.string()});
    ASSERT_EQ(installed, 0) << install_out;

    const fs::path share = prefix / "share";
    const fs::path private_dir = prefix / QUILLORA_PRIVATE_DIR;
    const fs::path resources = private_dir / "resources";
    const fs::path desktop_file = share / "applications/app.quillora.desktop.desktop";
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/quillora-desktop"));
    EXPECT_TRUE(fs::is_regular_file(private_dir / "quillora-watchdog"));
    EXPECT_FALSE(fs::exists(prefix / "bin/quillora-watchdog"));
    EXPECT_TRUE(fs::is_directory(resources));
    EXPECT_TRUE(fs::is_empty(resources));
    EXPECT_FALSE(fs::exists(share / "quillora-desktop"));
    const std::string entry = read_text(desktop_file);
    for (const char* line : {"\nStartupWMClass=app.quillora.desktop\n", "\nX-GNOME-SingleWindow=true\n",
                             "\nName[zh_CN]=Quillora\n", "\nComment[zh_CN]="})
        EXPECT_TRUE(contains(entry, line)) << line;
    // Debian 12's validator (desktop-file-utils 0.26), without a word.
    auto [desktop_valid, desktop_out] = run_step(session, {"desktop-file-validate", desktop_file.string()});
    EXPECT_EQ(desktop_valid, 0) << desktop_out;
    EXPECT_EQ(desktop_out, "") << desktop_out;
    const fs::path metainfo = share / "metainfo/app.quillora.desktop.metainfo.xml";
    auto [meta_valid, meta_out] = run_step(session, {"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(meta_valid, 0) << meta_out;
    EXPECT_TRUE(contains(read_text(metainfo), "<name xml:lang=\"zh-CN\">"));
    EXPECT_TRUE(contains(read_text(metainfo), "<summary xml:lang=\"zh-CN\">"));
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(share / "icons/hicolor" / dim / "apps/app.quillora.desktop.png"), std::pair(size, size))
            << dim;
    }

    auto [laid, layout_out] =
        run_step(session, {"python3", (source_dir() / "standins/layout.py").string(), resources.string()});
    ASSERT_EQ(laid, 0) << layout_out;
    Shell shell(session, {}, (prefix / "bin/quillora-desktop").string());
    shell.unset("QUILLORA_DESKTOP_RESOURCES");
    const fs::path data = shell.home() / "xdg data/Quillora";
    shell.set("XDG_DATA_HOME", (shell.home() / "xdg data").string());
    shell.start();
    EXPECT_TRUE(
        eventually([&] { return contains(read_text(data / "logs/desktop.log"), "\nready http://127.0.0.1:"); }, kBoot))
        << read_text(data / "logs/desktop.log");
    const std::string log = read_text(data / "logs/desktop.log");
    EXPECT_TRUE(contains(log, "resources " + resources.string() + "\n")) << log;
    EXPECT_FALSE(contains(log, "watchdog not started")) << log;
    EXPECT_FALSE(fs::exists(shell.data_dir() / "logs")) << "no logs in HOME's own data folder";
}

}  // namespace
}  // namespace quillora::test::desktop

namespace quillora::test::desktop {
namespace {

struct EntryRun {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
    std::string home;  // what appeared in HOME, one name per line
};

// The program with the given arguments, no display and a fresh HOME.
EntryRun run_without_display(const std::vector<std::string>& args) {
    TempDir home, files;
    const auto out = files.path() / "stdout.txt", err = files.path() / "stderr.txt";
    std::vector<std::string> argv{QUILLORA_DESKTOP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child program(ChildSpec{.argv = argv,
                            .env_set = {{"HOME", home.path().string()}},
                            .env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"},
                            .output = out,
                            .errors = err});
    EntryRun run;
    run.status = program.wait();
    run.out = read_file(out);
    run.err = read_file(err);
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        run.home += fs::relative(entry.path(), home.path()).string() + "\n";
    return run;
}

// Without a display the application cannot be built: the entry point says so
// on standard error and leaves with a non-zero status, starting nothing.
// Arguments other than --help and --version change nothing (desktops pass
// their own).
TEST(Entry, NoDisplayIsABuildFailure) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-psn_0_12345"}, {"file.txt", "-v"}}) {
        auto run = run_without_display(args);
        EXPECT_GT(run.status, 0);
        EXPECT_EQ(run.err.rfind("error while building Quillora", 0), 0u) << run.err;
        // The toolkit may make its cache folder; the data folder is never made.
        EXPECT_FALSE(contains(run.home, "Quillora")) << run.home;
    }
}

TEST(Entry, VersionAndHelpNeedNoDisplay) {
    auto version = run_without_display({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quillora-desktop 1.4.0\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.home, "");

    // --help wins wherever it stands.
    auto help = run_without_display({"ignored", "--help", "--version"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quillora-desktop [--help | --version]\n", 0), 0u) << help.out;
    EXPECT_TRUE(contains(help.out, "\nLogs: ~/.local/share/Quillora/logs/\n")) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.home, "");
}

}  // namespace
}  // namespace quillora::test::desktop
