#pragma once
// The in-memory application shell used by the tests: a real run loop on the
// thread that calls App::run, windows, web views and a tray held in memory,
// and a driver that plays the user and the system and reads what the program
// asked for.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quillora::platform::headless {

// How the in-memory system behaves for one app.
struct Options {
    std::optional<WorkArea> monitor = WorkArea{0, 25, 1920, 1055};
    bool tray_host = true;    // false: create_tray fails with "no system tray host"
    bool window_icon = true;  // false: the application has no default window icon
    bool fail_menu = false;   // true: Tray::set_menu fails
    // There is no script engine: a test that sends navigations says which
    // address a script navigates to (nothing: it does not navigate).
    std::function<std::optional<std::string>(const std::string& script)> script_navigation = nullptr;
    std::optional<std::expected<std::filesystem::path, std::string>> resource_dir;  // unset: next to the executable
    bool file_manager = true;  // false: open_folder fails with "no file manager"
    // The clock the app counts web process ends by (unset: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
};
// Builds the in-memory backend with these options: Builder::build(manifest, factory(options)).
Builder::Factory factory(Options options);

struct WindowState {
    bool exists = false;
    bool visible = false, minimized = false, focused = false, fullscreen = false;
    // As the toolkit's maximize would: the frame below is the one it returns to.
    bool maximized = false;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;      // inner size, physical pixels
    std::vector<std::string> scripts;         // evaluated, in order
    std::vector<std::string> opened_outside;  // addresses handed to the desktop's programs
    std::string page;                         // the address the view shows
};

struct TraySnapshot {
    bool exists = false;
    std::string tooltip;
    bool has_icon = false;
    std::vector<MenuItem> menu;
};

class Driver {
public:
    explicit Driver(std::shared_ptr<App> app);

    // Runs fn on the loop thread and waits for it. The loop must be running.
    void on_main(const std::function<void()>& fn);
    bool wait_until_running(std::chrono::milliseconds limit = std::chrono::seconds(10));

    void close_request(const std::string& label);  // the user clicks the close button
    void minimize(const std::string& label);
    void choose_menu_item(const std::string& id);
    void tray_event(const TrayEvent& event);
    void reopen();  // the system's re-open event, with "has visible window" as it is
    // The program's handler, as the bridge calls it once the caller is known.
    CommandResult invoke(const Invocation& call);
    // The whole bridge path: a message as the page script posts it, from a
    // sender the engine describes. Empty token: the window's own.
    CommandResult post_bridge_message(const std::string& label, bool main_frame, const std::string& origin,
                                      bool builtin, const std::string& command, const std::string& args_json,
                                      std::optional<std::string> token = std::nullopt);
    // A navigation the page (or a drop) starts; refused ones leave the page.
    void navigate(const std::string& label, const std::string& uri, bool top_level = true);
    // A link or script in the page asks for a new window with this address.
    void request_new_window(const std::string& label, const std::string& uri);
    // The engine's web process for the window's page ends on its own.
    void web_process_ends(const std::string& label, bool memory_limit = false);
    int deliver_signal(int signo);  // raise() in the process; returns raise()'s result

    WindowState window(const std::string& label);
    TraySnapshot tray();
    int forward_requests() const;
    std::filesystem::path forward_request_dir() const;  // of the last request
    // The data directory this copy listens for re-open requests on; empty when none.
    std::filesystem::path listening_dir() const;
    void tray_host_appears();  // a tray host starts: create_tray succeeds from now on
    // The folders the program had the file manager open, in order.
    std::vector<std::filesystem::path> opened_folders() const;

private:
    std::shared_ptr<App> app_;
};

}  // namespace quillora::platform::headless
