#pragma once
// The part of the application shell every backend shares (the engine-base
// pattern: the public interface is implemented once here and calls small
// protected primitives each backend supplies). Held here once: the run loop's
// ready and exit ordering and its status, request_exit before, during and
// after the loop, dispatch, the page bridge (script, token, rejection texts,
// command dispatch), the queue of page scripts until the start page has
// settled, and the navigation policy. A backend file holds toolkit calls only.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/platform.hpp"

namespace quillora::platform {

class AppCore;

using Clock = std::chrono::steady_clock;

// Why the engine's web process went away on its own.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit };

// Three ends of a window's web process within a minute are a loop: loading
// the page again would only end it again.
class CrashLoopRule {
public:
    static constexpr std::size_t kEnds = 3;
    static constexpr Clock::duration kWithin = std::chrono::minutes(1);
    // Records one end at `now`; true when it completes a loop.
    bool record(Clock::time_point now);

private:
    std::deque<Clock::time_point> ends_;
};

// Links that ask for a new window open in the desktop's programs, but a
// page must not be able to flood the desktop with them.
class ExternalOpenRule {
public:
    static constexpr std::size_t kOpens = 3;
    static constexpr Clock::duration kWithin = std::chrono::seconds(1);
    // True when one more open at `now` stays within the rate (it is counted).
    bool allow(Clock::time_point now);

private:
    std::deque<Clock::time_point> opens_;
};

// Top-level navigations to file: are refused: a file dropped on a page that
// ignores the drop would otherwise replace the interface with the file.
// Frames are held to this alone: the window's own page is the one the
// rule below keeps.
bool navigation_allowed(std::string_view uri, bool top_level);

// The addresses a link that leaves the application may open outside:
// http, https and mailto (any letter case).
bool opens_outside(std::string_view uri);

// "scheme://host[:port]" of an address, in lower case and without the
// scheme's default port (as web engines report origins); empty for an
// address with no host part (mailto:, data:, about:).
std::string address_origin(std::string_view uri);

// Where a top-level navigation of the window's page (a link, a script, a
// form, a redirect) may lead.
enum class Navigation {
    Follow,       // a built-in page or the backend's origin: the view goes there
    OpenOutside,  // the backend hands the address to the desktop; the page stays
    Stay,         // ignored (logged once) or past the rate: the page stays
};

// The Latin letter a key stands for in a Ctrl shortcut, so that Ctrl+Q
// and Ctrl+W keep their place whatever layout is active: the key's own
// symbol when it is a Latin letter (either case); else the first Latin
// letter the same key gives in the user's layouts, in their order; else the
// letter at that place on a US keyboard. Symbols are X keysyms, the key an
// X keycode as evdev numbers it (Q is 24). 0: none of these.
char shortcut_letter(std::uint32_t keysym, std::span<const std::uint32_t> keysyms_in_layouts, std::uint32_t keycode);

// Why an exit signal began the exit, for RunEvent::why: "signal 15 (SIGTERM)".
std::string exit_signal_text(int signo);

// Shown on the failure page and logged when the rule above is met.
std::string page_keeps_crashing_text();

// What the web engine (never the page) says about the sender of a bridge message.
struct BridgeCaller {
    bool main_frame = true;
    std::string origin;
    bool builtin = false;
};

class WindowCore : public Window {
public:
    WindowCore(AppCore& app, std::string label);

    std::string_view label() const final { return label_; }
    // Held until the start page has settled: a script run earlier would run
    // in the blank document the start page then replaces.
    void eval_script(std::string script) final;
    void draw_on_start_page(std::string script) final;
    void show_start_page() final;

    // False once the toolkit has destroyed the window.
    virtual bool alive() const { return true; }
    // Position and inner size from the area; a backend whose window manager
    // draws a frame outside the content does better.
    void fill_work_area(const WorkArea& area) override;

    // --- for the backend (main thread) ---
    // The start page finished loading, or failed to: held scripts run now.
    // Also after a reload that web_process_ended started.
    void start_page_settled();
    // The view committed to a new top-level document at this address.
    void page_committed(std::string uri);
    // The web process that showed the page ended without being asked to:
    // the page comes back, or the failure page when it keeps ending.
    void web_process_ended(WebProcessEnd reason);
    // A link or script asked for a new window (target=_blank, window.open):
    // true when the backend should hand `uri` to the desktop. Anything
    // else, or past the rate, is ignored; the first of each is logged.
    bool new_window_requested(std::string_view uri);
    // The page's own top-level navigation, before the view follows it. An
    // address that is neither a built-in page nor the backend's origin
    // never replaces the page: it goes where a new window's would.
    Navigation navigation_requested(std::string_view uri);
    // The desktop could not open an address new_window_requested allowed.
    void external_open_failed(std::string_view error);
    // The user (or the system) asks to close the window; true: let it close.
    bool close_requested();
    // A message posted through the bridge; the result resolves (null) or
    // rejects (error text) the page's promise.
    CommandResult bridge_message(const BridgeCaller& caller, std::string_view message);
    const std::string& bridge_token() const { return token_; }
    std::string bridge_script() const { return platform::bridge_script(token_); }

protected:
    virtual void run_script_impl(const std::string& script) = 0;
    // A top-level load of this address (in a new web process when the last
    // one ended); the backend reports its commit and its end as for the
    // start page.
    virtual void load_uri_impl(const std::string& uri) = 0;
    AppCore& app_;

private:
    // Loads `uri` and runs `script` (if any) once it has settled.
    std::string start_uri() const;  // the manifest's start page for this window
    // `uri` by value: callers pass committed_uri_, which this clears.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    void rebuild_page(std::string uri, std::string script);
    // The rule both kinds of leaving link share: `what` names the kind in
    // the line that logs its first refusal.
    bool hand_outside(std::string_view uri, bool& told_refused, std::string_view what);

    std::string label_;
    std::string token_;
    bool start_page_settled_ = false;
    std::vector<std::string> held_scripts_;
    // What the window shows: the document last committed, and the last
    // script sent into it (a navigation not yet committed, or a failure
    // page drawn over it).
    std::string committed_uri_;
    std::string script_on_page_;
    CrashLoopRule crash_loop_;
    ExternalOpenRule external_opens_;
    bool told_refused_ = false, told_left_ = false, told_too_fast_ = false, told_open_failed_ = false;

public:
    // Something the user may wonder about, for the program's log (a Notice).
    void notice(std::string message);
};

class AppCore : public App {
public:
    int run(RunEventHandler on_event) final;
    void dispatch(std::function<void()> task) final;
    void request_exit(int code, std::string why) final;
    using App::request_exit;
    Window* window(std::string_view label) final;
    void set_data_dir(const std::filesystem::path& data_dir) final { data_dir_ = data_dir; }

    // --- for the backend and the windows (main thread) ---
    const AppConfig& config() const { return config_; }
    void deliver(const RunEvent& event);
    // The normal exit path, once: status, ExitRequested, Exit, end of loop.
    void begin_exit(int code, std::string why = {});
    // For a toolkit that ends the process itself once it has been told to
    // quit, through exit() and its static tear-down, while the boot thread
    // may still use what that tears down: the normal exit path runs (if it
    // has not), then the process ends here with its status, as main ends it.
    [[noreturn]] void end_process(int code, std::string why = {});
    // The system's or a second copy's re-open request.
    void reopen();
    bool has_visible_window() const;
    // Runs the program's handler; the one "no handler" text and the size limit.
    CommandResult invoke(const Invocation& call);
    bool loop_ended() const { return state_.load() == LoopState::Ended; }
    bool loop_running() const { return state_.load() == LoopState::Running; }
    // The address the manifest's window loads first.
    std::string start_uri(const manifest::WindowSettings& settings) const;
    // A built-in page, or the backend's origin once the program names it.
    bool stays_inside(std::string_view uri);
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    // Empty until the program names it.
    const std::filesystem::path& data_dir() const { return data_dir_; }

    ~AppCore() override;

protected:
    explicit AppCore(AppConfig config);

    // Creates the manifest's windows, runs set-up, then delivers Ready. The
    // backend calls it once its loop is up (by default: first task posted).
    void ready();
    virtual void schedule_ready_impl() {
        post_impl([this] { ready(); });
    }

    virtual std::unique_ptr<WindowCore> make_window_impl(const manifest::WindowSettings& settings) = 0;
    // Blocks in the toolkit's loop until quit_loop_impl.
    virtual void run_loop_impl() = 0;
    virtual void quit_loop_impl() = 0;
    // Any thread: runs the task on the main thread's loop.
    virtual void post_impl(std::function<void()> task) = 0;
    // SIGTERM, SIGINT and SIGHUP must each end up in begin_exit(0) on the
    // main thread; the handler may only wake the loop.
    virtual void watch_exit_signals_impl() = 0;
    virtual void unwatch_exit_signals_impl() = 0;
    // Tests make time pass without waiting.
    void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

    std::vector<std::unique_ptr<WindowCore>> windows_;

private:
    enum class LoopState { NotStarted, Running, Ended };

    AppConfig config_;
    RunEventHandler on_event_;
    std::atomic<LoopState> state_{LoopState::NotStarted};
    bool exiting_ = false;
    int exit_code_ = 0;
    std::function<Clock::time_point()> clock_;
    std::filesystem::path data_dir_;
};

}  // namespace quillora::platform
