#include "platform/core.hpp"

#include "manifest/scripts.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quillora::platform {

// ---- windows ------------------------------------------------------------

WindowCore::WindowCore(AppCore& app, std::string label)
    : app_(app), label_(std::move(label)), token_(new_bridge_token()) {}

void WindowCore::eval_script(std::string script) {
    if (!alive()) return;
    // Recorded before it runs: a backend may commit the navigation it starts at once.
    script_on_page_ = script;
    if (!start_page_settled_) {
        held_scripts_.push_back(std::move(script));
        return;
    }
    run_script_impl(script);
}

std::string WindowCore::start_uri() const {
    std::string start;
    for (const auto& settings : app_.config().manifest->windows)
        if (settings.label == label_) start = app_.start_uri(settings);
    return start;
}

void WindowCore::show_start_page() {
    if (alive()) rebuild_page(start_uri(), {});
}

void WindowCore::draw_on_start_page(std::string script) {
    if (!alive()) return;
    // Nothing committed yet: the start page is still on its way.
    if (committed_uri_.empty() || committed_uri_.starts_with(app_.builtin_origin() + "/")) {
        eval_script(std::move(script));
        return;
    }
    rebuild_page(start_uri(), std::move(script));
}

void WindowCore::start_page_settled() {
    if (start_page_settled_) return;
    start_page_settled_ = true;
    for (const auto& script : std::exchange(held_scripts_, {})) {
        script_on_page_ = script;
        run_script_impl(script);
    }
}

void WindowCore::page_committed(std::string uri) {
    committed_uri_ = std::move(uri);
    script_on_page_.clear();
}

void WindowCore::web_process_ended(WebProcessEnd reason) {
    if (!alive()) return;
    const std::string start = start_uri();
    WindowEvent event{WindowEventKind::WebProcessEnded, false, {}};
    const char* what = reason == WebProcessEnd::Crashed ? "crashed" : "exceeded its memory limit";
    if (crash_loop_.record(app_.now())) {
        event.message = "window " + label_ + ": " + page_keeps_crashing_text();
        const auto& failure = app_.config().failure_page;
        rebuild_page(start, failure ? failure(page_keeps_crashing_text())
                                    : manifest::failure_page_script(page_keeps_crashing_text(), {}));
    } else {
        event.message = "window " + label_ + ": the web process " + what + "; the page is loaded again";
        // A page a script made (the failure page, or a navigation still on
        // its way) is made again on the start page; a document the view
        // committed (the start page, the backend's page) is loaded again.
        if (!script_on_page_.empty() || committed_uri_.empty())
            rebuild_page(start, script_on_page_);
        else
            rebuild_page(committed_uri_, {});
    }
    if (app_.config().window_event_handler) app_.config().window_event_handler(app_, *this, event);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): see the declaration
void WindowCore::rebuild_page(std::string uri, std::string script) {
    // Scripts still held were meant for the page being replaced; the one
    // that made it is sent again.
    held_scripts_.clear();
    start_page_settled_ = false;
    committed_uri_.clear();
    script_on_page_.clear();
    if (!script.empty()) held_scripts_.push_back(std::move(script));
    load_uri_impl(uri);
}

bool WindowCore::close_requested() {
    WindowEvent event{WindowEventKind::CloseRequested, false, {}};
    if (app_.config().window_event_handler) app_.config().window_event_handler(app_, *this, event);
    return !event.prevent_close;
}

CommandResult WindowCore::bridge_message(const BridgeCaller& caller, std::string_view message) {
    auto parts = split_bridge_message(message);
    // Sub-frames never get the script, and the token is known to it alone.
    if (!caller.main_frame || !parts || parts->token != token_)
        return std::unexpected(std::string(kBridgeTopFrameOnly));
    if (parts->command.empty()) return std::unexpected(std::string(kBridgeBadCommand));
    Invocation call;
    call.window_label = label_;
    call.origin = caller.origin;
    call.from_builtin_pages = caller.builtin;
    call.command = std::string(parts->command);
    if (parts->args_json.size() > kMaxBridgeArgsBytes) return std::unexpected(bridge_args_too_large_text());
    call.args_json = std::string(parts->args_json);
    return app_.invoke(call);
}

void WindowCore::fill_work_area(const WorkArea& area) {
    set_outer_position(area.x, area.y);
    set_inner_size(area.width, area.height);
}

bool WindowCore::new_window_requested(std::string_view uri) {
    return hand_outside(uri, told_refused_, "a link that opens a new window");
}

Navigation WindowCore::navigation_requested(std::string_view uri) {
    if (app_.stays_inside(uri)) return Navigation::Follow;
    return hand_outside(uri, told_left_, "a page that went to an address outside the application")
               ? Navigation::OpenOutside
               : Navigation::Stay;
}

bool WindowCore::hand_outside(std::string_view uri, bool& told_refused, std::string_view what) {
    if (!opens_outside(uri)) {
        if (!std::exchange(told_refused, true))
            notice("window " + label_ + ": " + std::string(what) +
                   " was ignored (only http, https and mailto addresses open outside; later ones are not logged)");
        return false;
    }
    if (!external_opens_.allow(app_.now())) {
        if (!std::exchange(told_too_fast_, true))
            notice("window " + label_ + ": links that open outside came faster than " +
                   std::to_string(ExternalOpenRule::kOpens) + " a second; the extra ones were ignored");
        return false;
    }
    return true;
}

void WindowCore::external_open_failed(std::string_view error) {
    if (!std::exchange(told_open_failed_, true))
        notice("window " + label_ + ": a link could not be opened outside: " + std::string(error));
}

void WindowCore::notice(std::string message) {
    WindowEvent event{WindowEventKind::Notice, false, std::move(message)};
    if (app_.config().window_event_handler) app_.config().window_event_handler(app_, *this, event);
}

bool ExternalOpenRule::allow(Clock::time_point now) {
    while (!opens_.empty() && now - opens_.front() >= kWithin) opens_.pop_front();
    if (opens_.size() >= kOpens) return false;
    opens_.push_back(now);
    return true;
}

bool navigation_allowed(std::string_view uri, bool top_level) {
    if (!top_level) return true;
    std::string lowered;
    for (char c : uri.substr(0, 5)) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lowered != "file:";
}

bool opens_outside(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(uri.substr(0, colon));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme == "mailto") return colon + 1 < uri.size();
    return (scheme == "http" || scheme == "https") && uri.substr(colon + 1).starts_with("//") && uri.size() > colon + 3;
}

std::string address_origin(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !uri.substr(colon + 1).starts_with("//")) return {};
    std::string scheme(uri.substr(0, colon));
    std::string_view authority = uri.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty()) return {};
    std::string host(authority);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
        host.erase(host.rfind(':'));
    return scheme + "://" + host;
}

namespace {

char latin_letter(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return static_cast<char>(keysym);
    if (keysym >= 'A' && keysym <= 'Z') return static_cast<char>(keysym - 'A' + 'a');
    return 0;
}

}  // namespace

char shortcut_letter(std::uint32_t keysym, std::span<const std::uint32_t> keysyms_in_layouts, std::uint32_t keycode) {
    if (char letter = latin_letter(keysym)) return letter;
    for (std::uint32_t other : keysyms_in_layouts)
        if (char letter = latin_letter(other)) return letter;
    // The three letter rows of a US keyboard, from their first X keycode.
    constexpr struct {
        std::uint32_t first;
        std::string_view letters;
    } kRows[] = {{24, "qwertyuiop"}, {38, "asdfghjkl"}, {52, "zxcvbnm"}};
    for (const auto& row : kRows)
        if (keycode >= row.first && keycode < row.first + row.letters.size()) return row.letters[keycode - row.first];
    return 0;
}

bool CrashLoopRule::record(Clock::time_point now) {
    ends_.push_back(now);
    while (ends_.size() > kEnds) ends_.pop_front();
    return ends_.size() == kEnds && now - ends_.front() <= kWithin;
}

std::string exit_signal_text(int signo) {
    const char* name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : signo == SIGHUP ? "SIGHUP" : nullptr;
    std::string text = "signal " + std::to_string(signo);
    if (name) text += std::string(" (") + name + ")";
    return text;
}

std::string page_keeps_crashing_text() {
    return "the page keeps crashing (its web process ended " + std::to_string(CrashLoopRule::kEnds) +
           " times within a minute)";
}

// ---- the application ------------------------------------------------------

AppCore::AppCore(AppConfig config) : App(config.states), config_(std::move(config)) {}

AppCore::~AppCore() = default;

int AppCore::run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    watch_exit_signals_impl();
    state_ = LoopState::Running;
    schedule_ready_impl();
    run_loop_impl();
    state_ = LoopState::Ended;
    unwatch_exit_signals_impl();
    return exit_code_;
}

void AppCore::ready() {
    for (const auto& settings : config_.manifest->windows) windows_.push_back(make_window_impl(settings));
    if (config_.setup) config_.setup(*this);
    deliver({RunEventKind::Ready});
}

void AppCore::dispatch(std::function<void()> task) {
    if (loop_ended()) return;
    post_impl(std::move(task));
}

void AppCore::request_exit(int code, std::string why) {
    if (!loop_ended()) {
        post_impl([this, code, why = std::move(why)]() mutable { begin_exit(code, std::move(why)); });
        return;
    }
    // The loop is gone: nothing is left to deliver the exit events to.
    std::fflush(nullptr);
    std::_Exit(code);
}

void AppCore::begin_exit(int code, std::string why) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    deliver({RunEventKind::ExitRequested, code, false, why});
    deliver({RunEventKind::Exit, code, false, std::move(why)});
    quit_loop_impl();
}

void AppCore::end_process(int code, std::string why) {
    begin_exit(code, std::move(why));
    std::fflush(nullptr);
    std::_Exit(exit_code_);
}

void AppCore::deliver(const RunEvent& event) {
    if (on_event_) on_event_(*this, event);
}

bool AppCore::has_visible_window() const {
    for (const auto& w : windows_)
        if (w->alive() && w->is_visible()) return true;
    return false;
}

void AppCore::reopen() { deliver({RunEventKind::Reopen, 0, has_visible_window()}); }

Window* AppCore::window(std::string_view label) {
    for (auto& w : windows_)
        if (w->alive() && w->label() == label) return w.get();
    return nullptr;
}

CommandResult AppCore::invoke(const Invocation& call) {
    if (call.args_json.size() > kMaxBridgeArgsBytes) return std::unexpected(bridge_args_too_large_text());
    if (!config_.command_handler) return std::unexpected(command_not_found_text(call.command));
    return config_.command_handler(*this, call);
}

std::string AppCore::start_uri(const manifest::WindowSettings& settings) const {
    return builtin_origin() + "/" + std::string(settings.url);
}

bool AppCore::stays_inside(std::string_view uri) {
    const std::string origin = address_origin(uri);
    if (origin.empty()) return false;
    if (origin == address_origin(builtin_origin())) return true;
    return config_.backend_origin && origin == address_origin(config_.backend_origin(*this));
}

}  // namespace quillora::platform
