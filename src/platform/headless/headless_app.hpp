#pragma once
// Inside the in-memory backend: the app and its windows, shared by the
// backend (app.cpp) and the test driver (driver.cpp).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <signal.h>

#include "base/fd.hpp"
#include "platform/core.hpp"
#include "platform/headless/driver.hpp"

namespace quillora::platform::headless {

class HeadlessWindow final : public WindowCore {
public:
    HeadlessWindow(AppCore& app, const manifest::WindowSettings& settings, const Options& options,
                   std::string start_uri);
    void set_fullscreen(bool on) override { state_.fullscreen = on; }
    std::optional<WorkArea> current_monitor_work_area() override { return monitor_; }
    void set_outer_position(std::int32_t x, std::int32_t y) override;
    void set_inner_size(std::uint32_t w, std::uint32_t h) override;
    void show() override { state_.visible = true; }
    void hide() override;
    void unminimize() override { state_.minimized = false; }
    void focus() override;
    bool is_visible() const override { return state_.visible; }
    std::optional<WindowFrame> frame() override { return WindowFrame{state_.x, state_.y, state_.width, state_.height}; }
    bool is_maximized() const override { return state_.maximized; }
    void maximize() override { state_.maximized = true; }
    bool alive() const override { return state_.exists; }

private:
    // The driver plays the user on the window and reads its state.
    friend class Driver;

    // The page the view shows, as a browser would have it: the start page
    // until a script navigates away.
    void navigate(std::string uri, bool top_level);
    void run_script_impl(const std::string& script) override;
    void load_uri_impl(const std::string& uri) override;
    std::optional<WorkArea> monitor_;
    std::function<std::optional<std::string>(const std::string&)> script_navigation_;
    WindowState state_;
};

class HeadlessTray final : public Tray {
public:
    // The slot is shared: the program's state may drop the tray after the app is gone.
    HeadlessTray(TraySettings settings, bool fail_menu, std::shared_ptr<HeadlessTray*> slot);
    // The driver must not reach a tray the program has dropped.
    ~HeadlessTray() override;
    std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) override;

private:
    // The driver clicks the tray and reads what it shows.
    friend class Driver;

    TraySettings settings_;
    bool fail_menu_;
    std::shared_ptr<HeadlessTray*> slot_;
};

class HeadlessApp final : public AppCore {
public:
    HeadlessApp(AppConfig config, Options options);
    ~HeadlessApp() override;

    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::optional<manifest::Icon> default_window_icon() override;
    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override;
    std::string builtin_origin() const override { return "headless://app"; }
    std::expected<void, std::string> ask_running_copy_forward(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
    void watch_tray_host(std::function<void(App&)> appeared) override { tray_host_watch_ = std::move(appeared); }

private:
    // The driver plays the user and the system, and reads what the program asked for.
    friend class Driver;

    // The driver's system: a tray host starts.
    void tray_host_appears();
    std::filesystem::path asked_dir();
    std::filesystem::path listening_dir();
    std::vector<std::filesystem::path> opened_folders();

    // False when the loop has ended and the task was dropped.
    bool try_post(std::function<void()> task);
    HeadlessWindow* headless_window(std::string_view label);

    std::unique_ptr<WindowCore> make_window_impl(const manifest::WindowSettings& settings) override;
    void schedule_ready_impl() override { ready(); }
    void run_loop_impl() override;
    void quit_loop_impl() override { quit_ = true; }
    void post_impl(std::function<void()> task) override { (void)try_post(std::move(task)); }
    void watch_exit_signals_impl() override;
    void unwatch_exit_signals_impl() override;
    void wake(char byte);

    Options options_;
    std::shared_ptr<HeadlessTray*> tray_ = std::make_shared<HeadlessTray*>(nullptr);
    std::atomic<int> forward_requests_{0};
    std::function<void(App&)> tray_host_watch_;
    std::mutex mutex_;
    std::filesystem::path asked_dir_, listening_dir_;    // under mutex_
    std::vector<std::filesystem::path> opened_folders_;  // under mutex_
    std::deque<std::function<void()>> tasks_;
    bool ended_ = false;  // under mutex_
    UniqueFd wake_read_, wake_write_;
    bool quit_ = false;
    static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction old_actions_[3]{};
};

}  // namespace quillora::platform::headless
