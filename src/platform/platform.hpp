#pragma once
// The application shell as the program sees it: a run loop on the main thread,
// windows hosting the system web view, built-in pages, a page bridge for
// interface commands, a tray icon, typed managed state and run events.
//
// One backend is linked in at build time (headless, gtk, cocoa); each provides
// platform::create_app(). Nothing here names a toolkit.
//
// Threads: everything is main-thread only except where a comment says
// "any thread". Handlers are always called on the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "manifest/manifest.hpp"

namespace quillora::platform {

class App;

// ---- run events ---------------------------------------------------------

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;                 // ExitRequested, Exit
    bool has_visible_windows = false;  // Reopen
    // ExitRequested, Exit: what began the exit, in words for the log ("signal
    // 15 (SIGTERM)", the program's own reason); empty when nobody said.
    std::string why = {};
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// ---- windows ------------------------------------------------------------

struct WorkArea {  // physical pixels
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Where a window is and how large, in physical pixels, as
// set_outer_position (frame included) and set_inner_size (content only)
// take them.
struct WindowFrame {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const WindowFrame&) const = default;
};

class Window {
public:
    virtual ~Window() = default;
    // Also names the window's single web view.
    virtual std::string_view label() const = 0;

    // Requests; failures are not reported (the program ignores them anyway).
    virtual void set_fullscreen(bool on) = 0;
    virtual std::optional<WorkArea> current_monitor_work_area() = 0;
    virtual void set_outer_position(std::int32_t x, std::int32_t y) = 0;         // physical, frame included
    virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;  // physical, content only
    // The window, frame included, covers the area: where the system draws
    // no frame outside the content (a hidden title bar) the inner size is
    // the area's; a window manager's frame is taken off it once known.
    virtual void fill_work_area(const WorkArea& area) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    // Key window + activate the application; only when visible and not minimized.
    virtual void focus() = 0;
    virtual bool is_visible() const = 0;
    // The window's frame when it is neither maximized nor full screen: while
    // it is, the one it returns to. Nothing when none is known yet.
    virtual std::optional<WindowFrame> frame() = 0;
    // The toolkit's own maximized state (the title bar's double-click, the
    // window manager's maximize), and a request for it.
    virtual bool is_maximized() const = 0;
    virtual void maximize() = 0;

    // Queues a script for the web view; its result is never read.
    virtual void eval_script(std::string script) = 0;
    // A page the program draws itself (the failure page) belongs on the
    // start page, whose origin may call the built-in pages' commands: the
    // script runs at once when the window shows the start page, else once
    // the start page has loaded again in place of the document shown.
    virtual void draw_on_start_page(std::string script) = 0;
    // Loads the start page afresh, as at creation; what a script drew on it
    // is gone.
    virtual void show_start_page() = 0;
};

// WebProcessEnded: the engine's web process for the window's page ended
// without being asked to; the page has been put back already (or, when it
// keeps crashing, the failure page shown). `message` says which, for the log.
// Notice: something the window did not do that the user may wonder about
// (a link it would not open); `message` is for the log.
enum class WindowEventKind { CloseRequested, WebProcessEnded, Notice };

struct WindowEvent {
    WindowEventKind kind;
    bool prevent_close = false;  // set by the handler to keep the window
    std::string message;         // WebProcessEnded, Notice
};
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

// ---- page bridge --------------------------------------------------------

// An argument as the page passed it: text, or some other JSON value.
struct CommandArg {
    bool is_text = false;
    std::string text;
};
using CommandArgs = std::map<std::string, CommandArg, std::less<>>;

struct Invocation {
    std::string window_label;
    // Origin of the calling frame as the web engine reports it (never taken
    // from the page's own words), e.g. "http://127.0.0.1:18910".
    std::string origin;
    bool from_builtin_pages = false;  // the frame shows one of the built-in pages
    std::string command;
    // The arguments as the page serialised them: a JSON object of at most
    // 64 KiB. A handler decides whether the caller may call before it reads
    // them, and reads only the keys it needs (text_arg).
    std::string args_json = "{}";
};

// Success resolves the page's promise with null; an error rejects it.
using CommandResult = std::expected<void, std::string>;
using CommandHandler = std::function<CommandResult(App&, const Invocation&)>;

// ---- tray ---------------------------------------------------------------

struct MenuItem {
    std::string id;
    std::string label;
    bool operator==(const MenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TraySettings {
    std::string tooltip;
    std::optional<manifest::Icon> icon;
    std::vector<MenuItem> menu;
    std::function<void(App&, std::string_view item_id)> on_menu;
    std::function<void(App&, const TrayEvent&)> on_icon;
    // Where the tray may keep files (an icon image) when the user has no
    // runtime directory.
    std::filesystem::path file_dir;
};

class Tray {
public:
    virtual ~Tray() = default;  // removes the icon
    virtual std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) = 0;
};

// ---- the application ------------------------------------------------------

// Typed managed state, shared by reference counting. Any thread.
class StateMap {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct AppConfig {
    const manifest::Manifest* manifest = nullptr;
    CommandHandler command_handler;
    WindowEventHandler window_event_handler;
    std::function<void(App&)> setup;
    // The script that draws the program's failure page when a window's page
    // keeps crashing; the message says so.
    std::function<std::string(std::string_view message)> failure_page;
    // The origin of the program's own web pages besides the built-in ones
    // (empty while there is none); main thread.
    std::function<std::string(App&)> backend_origin;
    std::shared_ptr<StateMap> states;
    // How long ask_running_copy_forward may wait for the system to deliver
    // the request; past it this copy goes on (and gives way) regardless.
    std::chrono::milliseconds forward_request_limit = std::chrono::seconds(5);
};

// Shared so that the boot thread can hold its own copy of the handle: it
// may still be running when the loop ends.
class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    // Runs the loop on the calling (main) thread. On ready: creates the
    // manifest's windows, runs setup, then delivers Ready. SIGTERM, SIGINT and
    // SIGHUP end the loop through the normal exit path with status 0.
    // Returns the exit status.
    virtual int run(RunEventHandler on_event) = 0;

    // Any thread. Hands a task to the main thread's run loop.
    virtual void dispatch(std::function<void()> task) = 0;
    // Any thread. Ends the loop with this status after ExitRequested and Exit
    // (carrying `why`); when the loop is already gone, runs the exit clean-up
    // and ends the process at once with the status.
    virtual void request_exit(int code, std::string why) = 0;
    void request_exit(int code) { request_exit(code, {}); }

    virtual Window* window(std::string_view label) = 0;
    // Any thread (the boot thread settles the resources directory).
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
    virtual std::optional<manifest::Icon> default_window_icon() = 0;
    virtual std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) = 0;
    // The origin under which the built-in pages are served.
    virtual std::string builtin_origin() const = 0;

    // Any thread (the boot thread calls it). Asks the copy that already runs
    // on this data directory to re-open and come forward; waits (a bounded
    // time) for the request to be delivered or to fail. The error says why
    // the running copy could not be reached.
    virtual std::expected<void, std::string> ask_running_copy_forward(const std::filesystem::path& data_dir) = 0;
    // Makes this copy the one that ask_running_copy_forward(data_dir) reaches,
    // until the loop ends. Called once this copy owns the data directory.
    // The error says why no request can reach it.
    virtual std::expected<void, std::string> listen_for_reopen(const std::filesystem::path& data_dir) = 0;
    // The data directory this copy owns; the web engine keeps the windows'
    // website data (storage, cookies, HSTS) and its cache in folders of its
    // own under it or in the system's cache folder. Called before run();
    // without it the windows keep nothing on disk.
    virtual void set_data_dir(const std::filesystem::path& data_dir) = 0;
    // Opens a folder in the desktop's file manager. The error says why
    // nothing was opened (no file manager, no such folder).
    virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
    // Calls `appeared` on the main thread whenever a tray host appears
    // (comes to own its name or selection) while the loop runs.
    virtual void watch_tray_host(std::function<void(App&)> appeared) = 0;

    // Any thread.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        states_->manage<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return states_->state<T>();
    }

protected:
    explicit App(std::shared_ptr<StateMap> states) : states_(std::move(states)) {}

private:
    std::shared_ptr<StateMap> states_;
};

// ---- assembly ---------------------------------------------------------------

class Builder {
public:
    Builder() : states_(std::make_shared<StateMap>()) {}

    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_->manage<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        config_.command_handler = std::move(handler);
        return *this;
    }
    Builder& on_window_event(WindowEventHandler handler) {
        config_.window_event_handler = std::move(handler);
        return *this;
    }
    Builder& setup(std::function<void(App&)> hook) {
        config_.setup = std::move(hook);
        return *this;
    }
    // The page a window shows when the platform gives up on its own page.
    Builder& failure_page(std::function<std::string(std::string_view message)> script) {
        config_.failure_page = std::move(script);
        return *this;
    }
    // Pages of this origin (and the built-in pages) stay in the window; a
    // navigation anywhere else goes to the desktop or nowhere.
    Builder& backend_origin(std::function<std::string(App&)> origin) {
        config_.backend_origin = std::move(origin);
        return *this;
    }
    // With the backend linked in.
    std::expected<std::shared_ptr<App>, std::string> build(const manifest::Manifest& manifest) &&;
    // With a backend made by the caller (tests pass the in-memory backend's options this way).
    using Factory = std::function<std::expected<std::shared_ptr<App>, std::string>(AppConfig)>;
    std::expected<std::shared_ptr<App>, std::string> build(const manifest::Manifest& manifest,
                                                           const Factory& factory) &&;

private:
    AppConfig config_;
    std::shared_ptr<StateMap> states_;
};

// Provided by the backend linked in.
std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config);

// Inline so that the backend is resolved where the program is linked.
inline std::expected<std::shared_ptr<App>, std::string> Builder::build(const manifest::Manifest& manifest,
                                                                       const Factory& factory) && {
    if (manifest.windows.empty()) return std::unexpected(std::string("the manifest declares no window"));
    config_.manifest = &manifest;
    config_.states = std::move(states_);
    return factory(std::move(config_));
}

inline std::expected<std::shared_ptr<App>, std::string> Builder::build(const manifest::Manifest& manifest) && {
    return std::move(*this).build(manifest, create_app);
}

}  // namespace quillora::platform
