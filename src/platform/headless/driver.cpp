// The test driver: plays the user and the system against the in-memory
// backend and reads what the program asked for.
#include <signal.h>

#include <future>
#include <thread>

#include "platform/headless/headless_app.hpp"

namespace quillora::platform::headless {
namespace {

// The cast is unchecked, so app_ must hold a HeadlessApp or every driver call is undefined
// behaviour.
HeadlessApp& as_headless(const std::shared_ptr<App>& app) { return static_cast<HeadlessApp&>(*app); }

}  // namespace

Driver::Driver(std::shared_ptr<App> app) : app_(std::move(app)) {}

void Driver::on_main(const std::function<void()>& fn) {
    std::promise<void> done;
    auto future = done.get_future();
    // The task captures fn and the promise by reference. This holds up only because on_main blocks
    // on the future until the task has run.
    bool queued = as_headless(app_).try_post([&] {
        fn();
        done.set_value();
    });
    // After the loop has ended nothing else touches the windows: read them here.
    if (!queued)
        fn();
    else
        future.wait();
}

bool Driver::wait_until_running(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 2 ms. A loop that is already running returns true even with a zero limit,
    // because the check comes before the deadline test.
    while (!as_headless(app_).loop_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Driver::close_request(const std::string& label) {
    on_main([&] {
        auto* w = as_headless(app_).headless_window(label);
        // Closing a window that is missing or already destroyed does nothing.
        if (!w || !w->alive()) return;
        // close_requested() returning true means the close went ahead. Resetting state_ makes
        // exists false, so alive() and window() then report the window gone.
        if (w->close_requested()) w->state_ = WindowState{};  // destroyed
    });
}

void Driver::web_process_ends(const std::string& label, bool memory_limit) {
    on_main([&] {
        if (auto* w = as_headless(app_).headless_window(label))
            w->web_process_ended(memory_limit ? WebProcessEnd::ExceededMemoryLimit : WebProcessEnd::Crashed);
    });
}

void Driver::request_new_window(const std::string& label, const std::string& uri) {
    on_main([&] {
        // The address counts as handed to the desktop only when new_window_requested accepts it.
        if (auto* w = as_headless(app_).headless_window(label); w && w->new_window_requested(uri))
            w->state_.opened_outside.push_back(uri);
    });
}

void Driver::minimize(const std::string& label) {
    on_main([&] {
        if (auto* w = as_headless(app_).headless_window(label)) {
            w->state_.minimized = true;
            // Minimizing also takes focus away, as a real window manager would.
            w->state_.focused = false;
        }
    });
}

void Driver::choose_menu_item(const std::string& id) {
    on_main([&] {
        auto& app = as_headless(app_);
        // tray_ is a shared slot holding a HeadlessTray pointer. It is null while no tray exists
        // or after the program dropped it, so menu clicks are then lost silently.
        if (*app.tray_ && (*app.tray_)->settings_.on_menu) (*app.tray_)->settings_.on_menu(app, id);
    });
}

void Driver::tray_event(const TrayEvent& event) {
    on_main([&] {
        auto& app = as_headless(app_);
        if (*app.tray_ && (*app.tray_)->settings_.on_icon) (*app.tray_)->settings_.on_icon(app, event);
    });
}

void Driver::reopen() {
    on_main([&] { as_headless(app_).reopen(); });
}

CommandResult Driver::invoke(const Invocation& call) {
    CommandResult result;
    // result is written on the loop thread and read here only after on_main has waited for that
    // task.
    on_main([&] { result = as_headless(app_).invoke(call); });
    return result;
}

CommandResult Driver::post_bridge_message(const std::string& label, bool main_frame, const std::string& origin,
                                          bool builtin, const std::string& command, const std::string& args_json,
                                          std::optional<std::string> token) {
    // This error is returned when the window is unknown or already destroyed.
    CommandResult result = std::unexpected(std::string("no such window"));
    on_main([&] {
        auto* w = as_headless(app_).headless_window(label);
        if (!w || !w->alive()) return;
        // The message has three newline-separated parts. For example, command "open" with args
        // "{}" gives "<token>\nopen\n{}". An unset token uses the window's own.
        std::string message = token.value_or(w->bridge_token()) + "\n" + command + "\n" + args_json;
        result = w->bridge_message({main_frame, origin, builtin}, message);
    });
    return result;
}

void Driver::navigate(const std::string& label, const std::string& uri, bool top_level) {
    on_main([&] {
        if (auto* w = as_headless(app_).headless_window(label)) w->navigate(uri, top_level);
    });
}

int Driver::deliver_signal(int signo) { return ::raise(signo); }

WindowState Driver::window(const std::string& label) {
    WindowState state;
    on_main([&] {
        // An unknown label yields a default state whose exists is false.
        if (auto* w = as_headless(app_).headless_window(label)) state = w->state_;
    });
    return state;
}

TraySnapshot Driver::tray() {
    TraySnapshot snapshot;
    on_main([&] {
        auto& app = as_headless(app_);
        if (!*app.tray_) return;
        snapshot.exists = true;
        snapshot.tooltip = (*app.tray_)->settings_.tooltip;
        snapshot.has_icon = (*app.tray_)->settings_.icon.has_value();
        snapshot.menu = (*app.tray_)->settings_.menu;
    });
    return snapshot;
}

// The count is atomic, so it is read directly on the calling thread without posting to the loop.
int Driver::forward_requests() const { return as_headless(app_).forward_requests_.load(); }

std::filesystem::path Driver::forward_request_dir() const { return as_headless(app_).asked_dir(); }

std::filesystem::path Driver::listening_dir() const { return as_headless(app_).listening_dir(); }

std::vector<std::filesystem::path> Driver::opened_folders() const { return as_headless(app_).opened_folders(); }

void Driver::tray_host_appears() {
    on_main([&] { as_headless(app_).tray_host_appears(); });
}

}  // namespace quillora::platform::headless
