#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/headless/driver.hpp"

namespace quillora::platform {
namespace headless {
namespace {

std::mutex g_options_mutex;
Options g_options;

// The loop's wake-up pipe, written by dispatch() and by the signal handler:
// writing one byte is all a handler may safely do.
std::atomic<int> g_signal_pipe{-1};

void on_exit_signal(int signo) {
    int saved = errno;
    int fd = g_signal_pipe.load();
    if (fd >= 0) {
        char byte = static_cast<char>(signo);
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

class HeadlessApp;

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(const manifest::WindowSettings& settings, std::optional<WorkArea> monitor)
        : label_(settings.label), monitor_(monitor) {
        state_.exists = true;
        state_.visible = settings.visible;
        state_.fullscreen = settings.fullscreen;
        state_.width = static_cast<std::uint32_t>(settings.width);
        state_.height = static_cast<std::uint32_t>(settings.height);
        state_.focused = settings.visible && settings.focus;
    }
    std::string_view label() const override { return label_; }
    std::string_view webview_label() const override { return label_; }
    void set_fullscreen(bool on) override { state_.fullscreen = on; }
    std::optional<WorkArea> current_monitor_work_area() override { return monitor_; }
    void set_outer_position(std::int32_t x, std::int32_t y) override {
        state_.x = x;
        state_.y = y;
    }
    void set_inner_size(std::uint32_t w, std::uint32_t h) override {
        state_.width = w;
        state_.height = h;
    }
    void show() override { state_.visible = true; }
    void hide() override {
        state_.visible = false;
        state_.focused = false;
    }
    void unminimize() override { state_.minimized = false; }
    void focus() override {
        if (state_.visible && !state_.minimized) state_.focused = true;
    }
    bool is_visible() const override { return state_.visible; }
    void eval_script(std::string script) override { state_.scripts.push_back(std::move(script)); }

    WindowState state_;

private:
    std::string label_;
    std::optional<WorkArea> monitor_;
};

class HeadlessTray final : public Tray {
public:
    // The slot is shared: the program's state may drop the tray after the app is gone.
    HeadlessTray(TraySettings settings, bool fail_menu, std::shared_ptr<HeadlessTray*> slot)
        : settings_(std::move(settings)), fail_menu_(fail_menu), slot_(std::move(slot)) {
        *slot_ = this;
    }
    // The driver must not reach a tray the program has dropped.
    ~HeadlessTray() override {
        if (*slot_ == this) *slot_ = nullptr;
    }
    std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) override {
        if (fail_menu_) return std::unexpected(std::string("menu could not be replaced"));
        settings_.menu = items;
        return {};
    }
    TraySettings settings_;
    bool fail_menu_;
    std::shared_ptr<HeadlessTray*> slot_;
};

class HeadlessApp final : public App {
public:
    HeadlessApp(AppConfig config, Options options)
        : App(config.states), config_(std::move(config)), options_(std::move(options)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_ = fds[0];
            wake_write_ = fds[1];
        }
    }
    ~HeadlessApp() override {
        if (wake_read_ >= 0) ::close(wake_read_);
        if (wake_write_ >= 0) ::close(wake_write_);
    }

    int run(RunEventHandler on_event) override {
        on_event_ = std::move(on_event);
        install_signals();
        {
            std::lock_guard lock(mutex_);
            state_ = LoopState::Running;
        }
        for (const auto& settings : config_.manifest->windows)
            windows_.push_back(std::make_unique<HeadlessWindow>(settings, options_.monitor));
        if (config_.setup) config_.setup(*this);
        deliver({RunEventKind::Ready});

        while (!quit_) {
            pollfd pfd{wake_read_, POLLIN, 0};
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                tasks.swap(tasks_);
            }
            if (tasks.empty()) {
                ::poll(&pfd, 1, -1);
            }
            char buf[64];
            ssize_t n;
            while ((n = ::read(wake_read_, buf, sizeof buf)) > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    if (buf[i] != 0) begin_exit(0);  // a signal: the normal exit path
            }
            while (!tasks.empty() && !quit_) {
                auto task = std::move(tasks.front());
                tasks.pop_front();
                task();
            }
            if (!tasks.empty()) {
                // The loop is ending: what was queued behind the exit runs after it.
                std::lock_guard lock(mutex_);
                tasks_.insert(tasks_.begin(), std::make_move_iterator(tasks.begin()),
                              std::make_move_iterator(tasks.end()));
            }
        }
        std::deque<std::function<void()>> leftovers;
        {
            std::lock_guard lock(mutex_);
            state_ = LoopState::Ended;
            leftovers.swap(tasks_);
        }
        // Someone may be waiting on a task queued just before the end.
        for (auto& task : leftovers) task();
        restore_signals();
        return exit_code_;
    }

    void dispatch(std::function<void()> task) override { (void)try_dispatch(std::move(task)); }

    // False when the loop has ended and the task was dropped.
    bool try_dispatch(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == LoopState::Ended) return false;
            tasks_.push_back(std::move(task));
        }
        wake(0);
        return true;
    }

    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (state_ != LoopState::Ended) {
                tasks_.push_back([this, code] { begin_exit(code); });
                wake(0);
                return;
            }
        }
        // The loop is gone: nothing is left to deliver the exit events to.
        std::fflush(nullptr);
        std::_Exit(code);
    }

    Window* window(std::string_view label) override {
        for (auto& w : windows_)
            if (w->label() == label) return w.get();
        return nullptr;
    }

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        if (options_.resource_dir) return *options_.resource_dir;
        auto dir = executable_dir();
        if (dir.empty()) return std::unexpected(std::string("unknown path to the running executable"));
        return (dir / ".." / "Resources").lexically_normal();
    }

    std::optional<manifest::Icon> default_window_icon() override {
        if (!options_.window_icon) return std::nullopt;
        return manifest::default_window_icon();
    }

    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override {
        if (!options_.tray_host) return std::unexpected(std::string("no system tray host"));
        return std::make_unique<HeadlessTray>(std::move(settings), options_.fail_menu, tray_);
    }

    std::string builtin_origin() const override { return "headless://app"; }

    void ask_running_copy_forward(const std::filesystem::path& data_dir) override {
        std::lock_guard lock(mutex_);
        ++forward_requests_;
        asked_dir_ = data_dir;
    }
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path& data_dir) override {
        std::lock_guard lock(mutex_);
        listening_dir_ = data_dir;
        return {};
    }
    void watch_tray_host(std::function<void(App&)> appeared) override { tray_host_watch_ = std::move(appeared); }
    // The driver's system: a tray host starts.
    void tray_host_appears() {
        options_.tray_host = true;
        if (tray_host_watch_) tray_host_watch_(*this);
    }
    std::filesystem::path asked_dir() {
        std::lock_guard lock(mutex_);
        return asked_dir_;
    }
    std::filesystem::path listening_dir() {
        std::lock_guard lock(mutex_);
        return listening_dir_;
    }

    // --- for the driver (loop thread) ---
    HeadlessWindow* headless_window(std::string_view label) {
        return static_cast<HeadlessWindow*>(window(label));
    }
    std::shared_ptr<HeadlessTray*> tray_ = std::make_shared<HeadlessTray*>(nullptr);
    std::atomic<int> forward_requests_{0};
    const AppConfig& config() const { return config_; }
    bool running() {
        std::lock_guard lock(mutex_);
        return state_ == LoopState::Running;
    }
    void deliver(const RunEvent& event) {
        if (on_event_) on_event_(*this, event);
    }

private:
    enum class LoopState { NotStarted, Running, Ended };

    void wake(char byte) {
        if (wake_write_ >= 0) [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
    }

    void begin_exit(int code) {
        if (exiting_) return;
        exiting_ = true;
        deliver({RunEventKind::ExitRequested, code});
        deliver({RunEventKind::Exit, code});
        exit_code_ = code;
        quit_ = true;
    }

    void install_signals() {
        g_signal_pipe.store(wake_write_);
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_actions_[i]);
    }
    void restore_signals() {
        for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_actions_[i], nullptr);
        g_signal_pipe.store(-1);
    }

    static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction old_actions_[3] {};

    AppConfig config_;
    Options options_;
    RunEventHandler on_event_;
    std::vector<std::unique_ptr<HeadlessWindow>> windows_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    LoopState state_ = LoopState::NotStarted;
    int wake_read_ = -1, wake_write_ = -1;
    bool quit_ = false, exiting_ = false;
    int exit_code_ = 0;
    std::function<void(App&)> tray_host_watch_;
    std::filesystem::path asked_dir_, listening_dir_;
};

HeadlessApp& as_headless(const std::shared_ptr<App>& app) { return static_cast<HeadlessApp&>(*app); }

}  // namespace

void set_options(Options options) {
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

Driver::Driver(std::shared_ptr<App> app) : app_(std::move(app)) {}

void Driver::on_main(const std::function<void()>& fn) {
    std::promise<void> done;
    auto future = done.get_future();
    bool queued = as_headless(app_).try_dispatch([&] {
        fn();
        done.set_value();
    });
    // After the loop has ended nothing else touches the windows: read them here.
    if (!queued) fn();
    else future.wait();
}

bool Driver::wait_until_running(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!as_headless(app_).running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Driver::close_request(const std::string& label) {
    on_main([&] {
        auto& app = as_headless(app_);
        auto* w = app.headless_window(label);
        if (!w) return;
        WindowEvent event{WindowEventKind::CloseRequested};
        if (app.config().window_event_handler) app.config().window_event_handler(app, *w, event);
        if (!event.prevent_close) w->state_ = WindowState{};  // destroyed
    });
}

void Driver::minimize(const std::string& label) {
    on_main([&] {
        if (auto* w = as_headless(app_).headless_window(label)) {
            w->state_.minimized = true;
            w->state_.focused = false;
        }
    });
}

void Driver::choose_menu_item(const std::string& id) {
    on_main([&] {
        auto& app = as_headless(app_);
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
    on_main([&] {
        auto& app = as_headless(app_);
        auto* w = app.headless_window("main");
        app.deliver({RunEventKind::Reopen, 0, w && w->state_.exists && w->state_.visible});
    });
}

CommandResult Driver::invoke(const Invocation& call) {
    CommandResult result = std::unexpected(std::string("no command handler"));
    on_main([&] {
        auto& app = as_headless(app_);
        if (app.config().command_handler) result = app.config().command_handler(app, call);
    });
    return result;
}

int Driver::deliver_signal(int signo) { return ::raise(signo); }

WindowState Driver::window(const std::string& label) {
    WindowState state;
    on_main([&] {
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

int Driver::forward_requests() const { return as_headless(app_).forward_requests_.load(); }

std::filesystem::path Driver::forward_request_dir() const { return as_headless(app_).asked_dir(); }

std::filesystem::path Driver::listening_dir() const { return as_headless(app_).listening_dir(); }

void Driver::tray_host_appears() {
    on_main([&] { as_headless(app_).tray_host_appears(); });
}

}  // namespace headless

std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config) {
    headless::Options options;
    {
        std::lock_guard lock(headless::g_options_mutex);
        options = headless::g_options;
    }
    return std::make_shared<headless::HeadlessApp>(std::move(config), std::move(options));
}

}  // namespace quillora::platform
