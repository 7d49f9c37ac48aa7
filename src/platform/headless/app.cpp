// The in-memory backend: a real run loop on the thread that calls run(), a
// wake-up pipe, and windows and a tray held in memory.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/headless/headless_app.hpp"

namespace quillora::platform {
namespace headless {
namespace {

// The loop's wake-up pipe, written by dispatch() and by the signal handler:
// writing one byte is all a handler may safely do.
std::atomic<int> g_signal_pipe{-1};

// A nonzero signal number is written as the byte, and the loop reads any nonzero byte as a signal.
// errno is restored so the interrupted code sees it unchanged.
void on_exit_signal(int signo) {
    int saved = errno;
    int fd = g_signal_pipe.load();
    if (fd >= 0) {
        char byte = static_cast<char>(signo);
        // A failed write, for example to a full pipe, is ignored.
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

HeadlessWindow::HeadlessWindow(AppCore& app, const manifest::WindowSettings& settings, const Options& options,
                               std::string start_uri)
    : WindowCore(app, std::string(settings.label)),
      monitor_(options.monitor),
      script_navigation_(options.script_navigation) {
    state_.exists = true;
    state_.visible = settings.visible;
    state_.fullscreen = settings.fullscreen;
    state_.maximized = settings.maximized;
    state_.width = static_cast<std::uint32_t>(settings.width);
    state_.height = static_cast<std::uint32_t>(settings.height);
    // Focused only when the window is both visible and set to take focus.
    state_.focused = settings.visible && settings.focus;
    // Committed before the move below, which leaves start_uri empty.
    page_committed(start_uri);
    state_.page = std::move(start_uri);
}

void HeadlessWindow::set_outer_position(std::int32_t x, std::int32_t y) {
    state_.x = x;
    state_.y = y;
}

void HeadlessWindow::set_inner_size(std::uint32_t w, std::uint32_t h) {
    state_.width = w;
    state_.height = h;
}

void HeadlessWindow::hide() {
    state_.visible = false;
    state_.focused = false;
}

void HeadlessWindow::focus() {
    // Like the GTK window, focus is ignored while hidden or minimized.
    if (state_.visible && !state_.minimized) state_.focused = true;
}

void HeadlessWindow::run_script_impl(const std::string& script) {
    state_.scripts.push_back(script);
    if (script_navigation_) {
        // script_navigation_ turns a script into an address it would load, and that address goes
        // through navigate as a top-level navigation.
        if (auto uri = script_navigation_(script)) navigate(std::move(*uri), true);
    }
}

void HeadlessWindow::navigate(std::string uri, bool top_level) {
    // Frame navigations never change the page.
    if (!top_level) return;
    switch (navigation_requested(uri)) {
        case Navigation::Follow:
            // Committed before uri is moved into state_.page.
            page_committed(uri);
            state_.page = std::move(uri);
            break;
        case Navigation::OpenOutside: state_.opened_outside.push_back(std::move(uri)); break;
        case Navigation::Stay: break;
    }
}

void HeadlessWindow::load_uri_impl(const std::string& uri) {
    // An explicit load commits without asking navigation_requested.
    page_committed(uri);
    state_.page = uri;
    // Settles on the loop's next turn, as the start page does.
    app_.dispatch([this] { start_page_settled(); });
}

HeadlessTray::HeadlessTray(TraySettings settings, bool fail_menu, std::shared_ptr<HeadlessTray*> slot)
    : settings_(std::move(settings)), fail_menu_(fail_menu), slot_(std::move(slot)) {
    *slot_ = this;
}

HeadlessTray::~HeadlessTray() {
    if (*slot_ == this) *slot_ = nullptr;
}

std::expected<void, std::string> HeadlessTray::set_menu(const std::vector<MenuItem>& items) {
    // On failure the old menu stays.
    if (fail_menu_) return std::unexpected(std::string("menu could not be replaced"));
    settings_.menu = items;
    return {};
}

HeadlessApp::HeadlessApp(AppConfig config, Options options) : AppCore(std::move(config)), options_(std::move(options)) {
    if (options_.clock) set_clock(options_.clock);
    // Without a pipe both ends stay empty, and wake writes nothing.
    if (auto pipe = make_pipe(/*nonblocking=*/true)) {
        wake_read_ = std::move(pipe->read_end);
        wake_write_ = std::move(pipe->write_end);
    }
}

HeadlessApp::~HeadlessApp() = default;

std::unique_ptr<WindowCore> HeadlessApp::make_window_impl(const manifest::WindowSettings& settings) {
    auto window = std::make_unique<HeadlessWindow>(*this, settings, options_, start_uri(settings));
    // The start page "loads" on the loop's next turn, after whatever the
    // set-up hook sends in this one.
    auto* raw = window.get();
    post_impl([raw] { raw->start_page_settled(); });
    return window;
}

void HeadlessApp::run_loop_impl() {
    while (!quit_) {
        // The whole queue is swapped out under the lock, so tasks run without holding it; tasks
        // they post wait for the next turn.
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) {
            // The loop blocks only when nothing was queued; any byte from wake or the signal
            // handler ends the poll.
            pollfd pfd{wake_read_.get(), POLLIN, 0};
            ::poll(&pfd, 1, -1);
        }
        char buf[64];
        ssize_t n;
        // The read end is non-blocking, so this drains every pending byte and then stops. Byte 0
        // is a plain wake; any other is a signal number.
        while ((n = ::read(wake_read_.get(), buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != 0) begin_exit(0, exit_signal_text(buf[i]));  // a signal: the normal exit path
        }
        // Stops as soon as a task sets quit_.
        while (!tasks.empty() && !quit_) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        if (!tasks.empty()) {
            // The loop is ending: what was queued behind the exit runs after it.
            std::lock_guard lock(mutex_);
            // Put back ahead of anything posted meanwhile, keeping the original order.
            tasks_.insert(tasks_.begin(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
        }
    }
    std::deque<std::function<void()>> leftovers;
    {
        std::lock_guard lock(mutex_);
        // ended_ is set under the same lock as the swap, so a try_post either lands before this
        // final drain or fails.
        ended_ = true;
        leftovers.swap(tasks_);
    }
    // Someone may be waiting on a task queued just before the end.
    for (auto& task : leftovers) task();
}

bool HeadlessApp::try_post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // After the loop ends, posting fails instead of queueing a task that would never run.
        if (ended_) return false;
        tasks_.push_back(std::move(task));
    }
    // Byte 0 marks a plain wake-up, not a signal.
    wake(0);
    return true;
}

void HeadlessApp::wake(char byte) {
    if (wake_write_) [[maybe_unused]]
        auto n = ::write(wake_write_.get(), &byte, 1);
}

void HeadlessApp::watch_exit_signals_impl() {
    // The pipe is set before the handler is installed, so a signal that arrives at once still
    // reaches the loop.
    g_signal_pipe.store(wake_write_.get());
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART asks the kernel to restart interrupted system calls where it can.
    sa.sa_flags = SA_RESTART;
    // The previous actions are saved so unwatch_exit_signals_impl can restore them.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_actions_[i]);
}

void HeadlessApp::unwatch_exit_signals_impl() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_actions_[i], nullptr);
    // Cleared after the old handlers are back, so the handler writes nowhere.
    g_signal_pipe.store(-1);
}

HeadlessWindow* HeadlessApp::headless_window(std::string_view label) {
    for (auto& w : windows_)
        if (w->label() == label) return static_cast<HeadlessWindow*>(w.get());
    // Null when no window has that label.
    return nullptr;
}

std::expected<std::filesystem::path, std::string> HeadlessApp::resource_dir() {
    if (options_.resource_dir) return *options_.resource_dir;
    auto exe = executable_path();
    if (!exe) return std::unexpected(std::string("unknown path to the running executable"));
    // For an executable at /x/bin/app this gives /x/Resources.
    return (exe->parent_path() / ".." / "Resources").lexically_normal();
}

std::optional<manifest::Icon> HeadlessApp::default_window_icon() {
    if (!options_.window_icon) return std::nullopt;
    // The icon is offered only when the options ask for one.
    return manifest::default_window_icon();
}

std::expected<std::unique_ptr<Tray>, std::string> HeadlessApp::create_tray(TraySettings settings) {
    if (!options_.tray_host) return std::unexpected(std::string("no system tray host"));
    // Every tray gets the app's shared tray_ slot.
    return std::make_unique<HeadlessTray>(std::move(settings), options_.fail_menu, tray_);
}

std::expected<void, std::string> HeadlessApp::ask_running_copy_forward(const std::filesystem::path& data_dir) {
    std::lock_guard lock(mutex_);
    // Records the request instead of contacting another process; asked_dir reads it back under the
    // same mutex.
    ++forward_requests_;
    asked_dir_ = data_dir;
    return {};
}

std::expected<void, std::string> HeadlessApp::listen_for_reopen(const std::filesystem::path& data_dir) {
    std::lock_guard lock(mutex_);
    listening_dir_ = data_dir;
    return {};
}

std::expected<void, std::string> HeadlessApp::open_folder(const std::filesystem::path& folder) {
    if (!options_.file_manager) return std::unexpected(std::string("no file manager"));
    std::lock_guard lock(mutex_);
    opened_folders_.push_back(folder);
    return {};
}

std::vector<std::filesystem::path> HeadlessApp::opened_folders() {
    std::lock_guard lock(mutex_);
    return opened_folders_;
}

void HeadlessApp::tray_host_appears() {
    // Later create_tray calls succeed; then the registered tray-host watcher, if any, runs.
    options_.tray_host = true;
    if (tray_host_watch_) tray_host_watch_(*this);
}

std::filesystem::path HeadlessApp::asked_dir() {
    std::lock_guard lock(mutex_);
    return asked_dir_;
}

std::filesystem::path HeadlessApp::listening_dir() {
    std::lock_guard lock(mutex_);
    return listening_dir_;
}

Builder::Factory factory(Options options) {
    // Each app gets its own copy of the captured options.
    return [options = std::move(options)](AppConfig config) -> std::expected<std::shared_ptr<App>, std::string> {
        return std::make_shared<HeadlessApp>(std::move(config), options);
    };
}

}  // namespace headless

std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config) {
    // Default-constructed options, through the same factory as the configured backend.
    return headless::factory({})(std::move(config));
}

}  // namespace quillora::platform
