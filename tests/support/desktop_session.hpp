#pragma once
// A private X desktop for one test: Xvfb on a display no other server holds, a
// window manager, an XEmbed tray (trayer) and, when asked, a session bus with
// a StatusNotifierWatcher. Plus the tools the tests look through: window
// queries, synthetic input and screenshots.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/support.hpp"

namespace quillora::test::desktop {

// A program on the desktop: started directly (no shell), its output in a
// file, in a process group of its own; when the test lets go of it, SIGTERM
// and up to 15 s to end before SIGKILL. In env, a key "-NAME" with an empty
// value removes NAME. Throws when it cannot be started.
Child start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& output, int fd3 = -1);

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // Pixels within the rectangle whose every channel is at most `level`.
    int count_darker_than(int level, int x, int y, int w, int h) const;
    int count_equal(Rgb colour, int x, int y, int w, int h) const;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

struct SessionOptions {
    bool tray = true;          // trayer, the XEmbed host
    bool sni_watcher = false;  // a session bus with a StatusNotifierWatcher
    bool session_bus = false;  // a session bus, with a watcher only when asked
};

class Session {
public:
    explicit Session(SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& display() const { return display_; }
    // What a program on this desktop needs: DISPLAY and the bus address when
    // there is one. A key "-NAME" with an empty value removes NAME.
    std::map<std::string, std::string> env() const;
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Tray hosts that start after the program: trayer (XEmbed), and a
    // StatusNotifierWatcher on the session bus (which must exist).
    void start_tray();
    void start_sni_watcher();

    // Runs a tool to completion; its standard output, or nothing when it failed.
    std::optional<std::string> tool(const std::vector<std::string>& argv);

    std::vector<std::string> windows_named(const std::string& title, bool only_visible);
    std::optional<Geometry> geometry(const std::string& window);
    bool viewable(const std::string& window);
    // The tray icon of ours docked in trayer, in root coordinates.
    std::optional<Geometry> tray_icon();
    void click(int x, int y, int button);
    Image screenshot();

    // The StatusNotifierItem registered with the watcher and its menu, read
    // and clicked over the bus as a panel would.
    struct SniItem {
        std::string bus_name, path;
    };
    std::optional<SniItem> sni_item();
    std::vector<std::pair<int, std::string>> sni_menu();  // (id, label) of the top level
    bool sni_click(int id);
    const std::string& bus_address() const { return bus_address_; }

private:
    TempDir dir_;
    std::string display_;
    std::string bus_address_;
    // Stopped in the reverse order of their start: the X server last.
    Child xvfb_, bus_;
    std::vector<Child> children_;
};

std::string read_text(const std::filesystem::path& path);

}  // namespace quillora::test::desktop
