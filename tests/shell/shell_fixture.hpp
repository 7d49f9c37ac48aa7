#pragma once
// Runs the whole program on the in-memory backend, in a temporary HOME,
// against the stand-in services, with short probe limits.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/driver.hpp"
#include "shell/app.hpp"
#include "support/support.hpp"

namespace quillora::platform {
// A failed comparison of menus shows ids and labels, not the objects' bytes.
inline void PrintTo(const MenuItem& item, std::ostream* os) { *os << "{" << item.id << ", " << item.label << "}"; }
}  // namespace quillora::platform

namespace quillora::test {

// The tray menu in each interface language.
inline const std::vector<platform::MenuItem> kEnglish{{"show", "Show Quillora"}, {"quit", "Quit Quillora"}};
inline const std::vector<platform::MenuItem> kChinese{{"show", "显示 Quillora"}, {"quit", "退出 Quillora"}};

class ShellTest : public ::testing::Test {
public:
    ShellTest();
    ~ShellTest() override;

    // Probe limits short enough for tests; the pauses stay as shipped.
    static shell::BootOptions fast_options();

    void start(shell::BootOptions options = fast_options(),
               platform::headless::Options backend = platform::headless::Options{});
    bool wait_boot(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Ends the loop through request_exit and waits for run() to return.
    int stop(int code = 0);
    // Waits for run() to return by itself.
    bool wait_loop_end(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A boot that fails at once (no resources folder: "qdrant missing: …"),
    // so that a test is about the window, the tray or the page's commands.
    void start_quick(platform::headless::Options backend = {});

    // A bridge call as the web engine describes its caller.
    static platform::Invocation call(std::string origin, bool builtin, platform::CommandArgs args,
                                     std::string label = "main", std::string command = "set_ui_locale");
    static platform::CommandArgs locale(std::string value);

    // The main window as the driver sees it, without the splash's line
    // scripts (what the boot waits for), which arrive at their own pace.
    platform::headless::WindowState main_window();
    // Only those, in order.
    std::vector<std::string> splash_lines();

    std::filesystem::path data_dir() const;
    std::string desktop_log() const;
    std::vector<std::string> desktop_log_lines() const;
    std::vector<int> registered_pids();
    // The pid a stand-in reported at start ("backend", "qdrant", "sysaudio"); none while it has not.
    std::optional<pid_t> standin_pid(const std::string& service) const;
    // The three services' pids in their start order; one that never reported fails the test.
    std::vector<pid_t> service_pids() const;
    // The environment it reported (empty when it wrote no report).
    std::map<std::string, std::string> standin_env(const std::string& service) const;

    TempDir home_;
    TempDir reports_;
    ScopedEnv env_home_;
    ScopedEnv env_resources_;
    ScopedEnv env_reports_;
    ScopedEnv env_switches_;
    ScopedEnv env_xdg_;
    std::shared_ptr<platform::App> app_;
    std::unique_ptr<platform::headless::Driver> driver_;
    std::thread loop_;
    std::atomic<bool> loop_ended_{false};
    int exit_status_ = -1;

    std::mutex boot_mutex_;
    std::condition_variable boot_cv_;
    bool boot_done_ = false;
    bool boot_thread_ended_ = false;
};

}  // namespace quillora::test
