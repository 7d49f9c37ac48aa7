/*
 * Builds a private X desktop for a test. The Session constructor picks a free display number and
 * starts Xvfb, which reports the number it took on a pipe. When asked, it starts a session
 * dbus-daemon, which reports its address the same way, and a StatusNotifierWatcher. It then waits
 * for the server to answer, tries openbox up to three times and finally starts trayer. Every
 * program goes through start_program, which logs to the session's temporary directory. Queries and
 * input go through external tools run by tool(); the SNI helpers read the watcher's log and talk
 * to the item over GDBus. The destructor stops the children newest first, then the bus, then Xvfb.
 */
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillora::test::desktop {
namespace {

using namespace std::chrono_literals;

// Reads one line from a pipe, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    // The descriptor is switched to non-blocking so the deadline can be kept; any failed read
    // sleeps 5 ms and tries again. On end of file or timeout the partial line is returned, which
    // may be empty.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return line;
}

// Clear of the numbers a desktop or a developer's own Xvfb usually takes.
constexpr int kFirstDisplay = 20;

}  // namespace

std::string read_text(const std::filesystem::path& path) { return read_file(path); }

// Example of the env translation: {"-WAYLAND_DISPLAY": ""} unsets WAYLAND_DISPLAY, unless
// "WAYLAND_DISPLAY" is also a key; a "-" key with a non-empty value is set literally.
Child start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& output, int fd3) {
    ChildSpec how{.argv = argv, .output = output, .null_stdin = true, .fd3 = fd3, .own_group = true, .stop_grace = 15s};
    for (const auto& [name, value] : env) {
        // A later set of the same name wins over the removal.
        if (value.empty() && name.starts_with("-")) {
            if (!env.contains(name.substr(1))) how.env_unset.push_back(name.substr(1));
        } else {
            how.env_set.emplace_back(name, value);
        }
    }
    Child child(how);
    if (!child.started())
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child.start_error()));
    return child;
}

// The rectangle is clipped to the image. Example: x0=-5, w=10 on a 1280-wide image scans x from 0
// to 4.
int Image::count_darker_than(int level, int x0, int y0, int w, int h) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
            Rgb p = at(x, y);
            if (p.r <= level && p.g <= level && p.b <= level) ++n;
        }
    return n;
}

// Same clipping as count_darker_than, but a pixel counts only on an exact match of all three
// channels.
int Image::count_equal(Rgb colour, int x0, int y0, int w, int h) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x)
            if (at(x, y) == colour) ++n;
    return n;
}

Session::Session(SessionOptions options) {
    // The test run may have a process namespace of its own, where a display
    // server started outside it looks dead to Xvfb's lock check (its pid is
    // not ours to see): left to choose, Xvfb would take that server's number,
    // lock file and socket. So a number is offered only where neither is,
    // and the next is tried when a test beside this one took it first.
    std::string number;
    // Tries at most 100 numbers, from 20 up, and stops at the first one whose Xvfb reported back.
    for (int n = kFirstDisplay; n < kFirstDisplay + 100 && number.empty(); ++n) {
        const std::string id = std::to_string(n);
        std::error_code ignored;
        if (std::filesystem::exists("/tmp/.X" + id + "-lock", ignored) ||
            std::filesystem::exists("/tmp/.X11-unix/X" + id, ignored))
            continue;
        // The pipe is made with O_CLOEXEC so that only the copy moved to descriptor 3 reaches
        // Xvfb; -displayfd 3 makes Xvfb write its number there.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // Move-assigning xvfb_ stops the Xvfb of an earlier failed attempt.
        xvfb_ = start_program({"Xvfb", ":" + id, "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                              {}, dir() / "xvfb.log", fds[1]);
        ::close(fds[1]);
        // The test's own write end is already closed, so an Xvfb that dies gives end of file at
        // once instead of a 10 s wait. An empty line leads to the next number.
        number = read_line(fds[0], 10s);
        ::close(fds[0]);
    }
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + read_text(dir() / "xvfb.log"));
    display_ = ":" + number;

    if (options.sni_watcher || options.session_bus) {
        int bus[2];
        if (::pipe2(bus, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // --print-address=3 writes the bus address to the pipe passed as descriptor 3.
        bus_ = start_program({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, dir() / "dbus.log",
                             bus[1]);
        ::close(bus[1]);
        bus_address_ = read_line(bus[0], 10s);
        ::close(bus[0]);
        if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");
        if (options.sni_watcher) start_sni_watcher();
    }

    // On a loaded machine a client can reach the new server before it takes
    // connections; a window manager that gave up is started again.
    if (!eventually([&] { return tool({"xwininfo", "-root"}).has_value(); }))
        throw std::runtime_error("Xvfb " + display_ + " does not answer: " + read_text(dir() / "xvfb.log"));
    bool managed = false;
    for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
        children_.push_back(start_program({"openbox", "--sm-disable"}, env(), dir() / "openbox.log"));
        Child& wm = children_.back();
        // Either openbox answers or it dies; in the second case the repeated wmctrl check fails
        // and another attempt starts. The dead Child stays in children_.
        managed = eventually([&] {
                      return tool({"wmctrl", "-m"}).has_value() || !wm.running();
                  }) &&
                  tool({"wmctrl", "-m"}).has_value();
    }
    if (!managed) throw std::runtime_error("openbox did not start: " + read_text(dir() / "openbox.log"));
    if (options.tray) start_tray();
}

void Session::start_sni_watcher() {
    // The watcher is taken as ready once "watching" shows up in its log.
    children_.push_back(start_program({QUILLORA_SNI_WATCHER}, env(), dir() / "watcher.log"));
    if (!eventually([&] { return read_text(dir() / "watcher.log").find("watching") != std::string::npos; }))
        throw std::runtime_error("the StatusNotifierWatcher did not start");
}

void Session::start_tray() {
    children_.push_back(
        start_program({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                       "--heighttype", "pixel", "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true"},
                      env(), dir() / "trayer.log"));
    // trayer is ready once a window named "panel" shows up in the tree; xwininfo quotes window
    // names, hence the quotes in the search.
    if (!eventually([&] {
            auto tree = tool({"xwininfo", "-root", "-tree"});
            return tree && tree->find("\"panel\"") != std::string::npos;
        }))
        throw std::runtime_error("trayer did not start");
}

Session::~Session() {
    // The desktop goes in the reverse order of its start; the X server last.
    while (!children_.empty()) children_.pop_back();
    // The bus and Xvfb get 3 s each, not start_program's 15 s.
    bus_.stop(3s);
    xvfb_.stop(3s);
}

std::map<std::string, std::string> Session::env() const {
    // Accessibility would start its own bus helpers, which outlive the test.
    std::map<std::string, std::string> env{{"DISPLAY", display_}, {"-WAYLAND_DISPLAY", ""}, {"NO_AT_BRIDGE", "1"}};
    // Without a bus of ours, an address that leads nowhere: an unset one
    // would make the libraries autolaunch a bus for the display.
    env["DBUS_SESSION_BUS_ADDRESS"] =
        bus_address_.empty() ? "unix:path=" + (dir() / "no-session-bus").string() : bus_address_;
    return env;
}

std::optional<std::string> Session::tool(const std::vector<std::string>& argv) {
    // The output file is removed first because start_program opens it for appending, so old output
    // would pile up.
    auto out = dir() / ("tool-" + std::to_string(::getpid()) + ".out");
    std::filesystem::remove(out);
    Child child = start_program(argv, env(), out);
    // A tool stuck on a wedged X server must fail the step, not hang the test.
    const int status = child.wait(20s);
    if (child.running()) {
        child.stop();
        std::fprintf(stderr, "%s did not answer within 20 s\n", argv.front().c_str());
        return std::nullopt;
    }
    // A non-zero exit, or death by a signal, counts as failure.
    if (status != 0) return std::nullopt;
    return read_text(out);
}

// The title is anchored with ^ and $ so that only whole names match, but it is not escaped, so
// regex characters in it still act as regex. Ids come out one per whitespace-separated word.
std::vector<std::string> Session::windows_named(const std::string& title, bool only_visible) {
    std::vector<std::string> argv{"xdotool", "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", "^" + title + "$"});
    std::vector<std::string> ids;
    if (auto out = tool(argv)) {
        std::istringstream in(*out);
        for (std::string id; in >> id;) ids.push_back(id);
    }
    return ids;
}

// --shell prints KEY=value lines; a key that does not appear, or a value that is not a number,
// leaves 0.
std::optional<Geometry> Session::geometry(const std::string& window) {
    auto out = tool({"xdotool", "getwindowgeometry", "--shell", window});
    if (!out) return std::nullopt;
    Geometry g;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

bool Session::viewable(const std::string& window) {
    auto out = tool({"xwininfo", "-id", window});
    return out && out->find("IsViewable") != std::string::npos;
}

// The first visible window named exactly "Quillora" that is at most 64 by 64 pixels is returned.
std::optional<Geometry> Session::tray_icon() {
    // The docked icon carries the tooltip text as its window name and is small.
    for (const auto& id : windows_named("Quillora", true))
        if (auto g = geometry(id); g && g->width <= 64 && g->height <= 64) return g;
    return std::nullopt;
}

void Session::click(int x, int y, int button) {
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

// Expects binary PPM: the header fields magic, width, height and maxval, then one whitespace byte
// (consumed by get), then 3 bytes per pixel. Example: 1280x800 needs 3,072,000 bytes after the
// header. A failed tool, another format, a maxval other than 255 or short data gives an empty
// Image.
Image Session::screenshot() {
    Image image;
    auto ppm = dir() / "screen.ppm";
    if (!tool({"import", "-window", "root", "-depth", "8", "ppm:" + ppm.string()})) return image;
    std::string bytes = read_text(ppm);
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255) return Image{};
    auto offset = static_cast<std::size_t>(in.tellg());
    std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    if (bytes.size() < offset + count * 3) return Image{};
    image.pixels.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        image.pixels[i] = {static_cast<std::uint8_t>(bytes[offset + 3 * i]),
                           static_cast<std::uint8_t>(bytes[offset + 3 * i + 1]),
                           static_cast<std::uint8_t>(bytes[offset + 3 * i + 2])};
    return image;
}

namespace {

// Owns a GDBusConnection to the given address; on failure the connection is null and every call
// returns nullptr. A call also returns nullptr when it fails or passes its 5000 ms timeout; the
// caller unrefs any reply.
struct Bus {
    GDBusConnection* connection = nullptr;
    explicit Bus(const std::string& address) {
        connection =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
    }
    ~Bus() {
        if (connection) g_object_unref(connection);
    }
    GVariant* call(const std::string& dest, const std::string& path, const char* interface, const char* method,
                   GVariant* args) {
        if (!connection) return nullptr;
        return g_dbus_connection_call_sync(connection, dest.c_str(), path.c_str(), interface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
};

// Reads the item's Menu property through Properties.Get; the reply (v) wraps an object path, which
// g_variant_get_string accepts.
std::optional<std::string> menu_path(Bus& bus, const Session::SniItem& item) {
    GVariant* reply = bus.call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return path;
}

}  // namespace

// The watcher logs lines of the form "registered <bus name> <path>". They are checked from the
// newest back, with NameHasOwner, until a name still on the bus is found.
std::optional<Session::SniItem> Session::sni_item() {
    std::vector<SniItem> items;
    std::istringstream in(read_text(dir() / "watcher.log"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        SniItem found;
        if (words >> word >> found.bus_name >> found.path && word == "registered") items.push_back(found);
    }
    // A copy that has ended leaves its registration behind; the newest live one counts.
    Bus bus(bus_address_);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        GVariant* reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", it->bus_name.c_str()));
        if (!reply) continue;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) return *it;
    }
    return std::nullopt;
}

std::vector<std::pair<int, std::string>> Session::sni_menu() {
    std::vector<std::pair<int, std::string>> items;
    auto item = sni_item();
    if (!item) return items;
    Bus bus(bus_address_);
    auto path = menu_path(bus, *item);
    if (!path) return items;
    // GetLayout with parent 0, depth 1 and no property filter; the reply is (u(ia{sv}av)), so
    // child 1 is the root layout and its child 2 is the array of boxed children.
    GVariant* reply = bus.call(item->bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // "&s" borrows the label from props, so it is copied into the pair before props is
        // unreffed. Children without a label are skipped.
        if (g_variant_lookup(props, "label", "&s", &label)) items.emplace_back(id, label);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

bool Session::sni_click(int id) {
    auto item = sni_item();
    if (!item) return false;
    Bus bus(bus_address_);
    auto path = menu_path(bus, *item);
    if (!path) return false;
    GVariant* reply = bus.call(item->bus_name, *path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    // True means only that the call returned a reply, not that the item acted on the click.
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace quillora::test::desktop
