#include "shell_fixture.hpp"

#include "manifest/scripts.hpp"

#include <sstream>

#include "platform/bridge.hpp"
#include "services/sidecars.hpp"
#include "shell/window.hpp"
#include "support/standin_report.hpp"

namespace quillora::test {

ShellTest::ShellTest()
    : env_home_("HOME", home_.path().string()),
      env_resources_("QUILLORA_DESKTOP_RESOURCES", standin_resources().string()),
      env_reports_("QUILLORA_STANDIN_REPORT_DIR", reports_.path().string()),
      env_switches_("QUILLORA_STANDIN", std::nullopt),
      env_xdg_("XDG_DATA_HOME", std::nullopt) {}

ShellTest::~ShellTest() {
    if (app_ && !loop_ended_) stop();
    if (loop_.joinable()) loop_.join();
    // The boot thread reads the environment and the data directory, and after
    // ready watches the services until exit: let it end first.
    if (app_) {
        std::unique_lock lock(boot_mutex_);
        boot_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return boot_thread_ended_; });
    }
    driver_.reset();
    app_.reset();
}

shell::BootOptions ShellTest::fast_options() {
    shell::BootOptions options;
    options.sysaudio = {std::chrono::seconds(5), std::chrono::milliseconds(80)};
    options.qdrant = {std::chrono::seconds(5), std::chrono::milliseconds(100)};
    options.backend = {std::chrono::seconds(20), std::chrono::milliseconds(250)};
    return options;
}

void ShellTest::start(shell::BootOptions options, platform::headless::Options backend) {
    options.on_finished = [this] {
        std::lock_guard lock(boot_mutex_);
        boot_done_ = true;
        boot_cv_.notify_all();
    };
    options.on_thread_end = [this] {
        std::lock_guard lock(boot_mutex_);
        boot_thread_ended_ = true;
        boot_cv_.notify_all();
    };
    auto built = shell::assemble(std::move(options))
                     .build(manifest::app_manifest(), platform::headless::factory(std::move(backend)));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_ = *built;
    driver_ = std::make_unique<platform::headless::Driver>(app_);
    loop_ = std::thread([this] {
        exit_status_ = app_->run(shell::on_run_event);
        loop_ended_ = true;
    });
    ASSERT_TRUE(driver_->wait_until_running());
}

bool ShellTest::wait_boot(std::chrono::milliseconds limit) {
    std::unique_lock lock(boot_mutex_);
    return boot_cv_.wait_for(lock, limit, [this] { return boot_done_; });
}

int ShellTest::stop(int code) {
    app_->request_exit(code);
    if (loop_.joinable()) loop_.join();
    return exit_status_;
}

bool ShellTest::wait_loop_end(std::chrono::milliseconds limit) {
    if (!eventually([this] { return loop_ended_.load(); }, limit)) return false;
    if (loop_.joinable()) loop_.join();
    return true;
}

void ShellTest::start_quick(platform::headless::Options backend) {
    ::setenv("QUILLORA_DESKTOP_RESOURCES", (home_.path() / "no-resources").c_str(), 1);
    start(fast_options(), std::move(backend));
    ASSERT_TRUE(wait_boot());
}

platform::Invocation ShellTest::call(std::string origin, bool builtin, platform::CommandArgs args, std::string label,
                                     std::string command) {
    return {std::move(label), std::move(origin), builtin, std::move(command), platform::serialize_bridge_args(args)};
}

platform::CommandArgs ShellTest::locale(std::string value) { return {{"locale", {true, std::move(value)}}}; }

namespace {
bool is_splash_line(const std::string& script) {
    static const std::string head = manifest::splash_line_script({}).substr(0, 48);
    return script.starts_with(head);
}
}  // namespace

platform::headless::WindowState ShellTest::main_window() {
    auto window = driver_->window("main");
    std::erase_if(window.scripts, is_splash_line);
    return window;
}

std::vector<std::string> ShellTest::splash_lines() {
    auto scripts = driver_->window("main").scripts;
    std::erase_if(scripts, [](const std::string& s) { return !is_splash_line(s); });
    return scripts;
}

std::filesystem::path ShellTest::data_dir() const { return data_dir_in(home_.path()); }

std::string ShellTest::desktop_log() const { return read_file(data_dir() / "logs" / "desktop.log"); }

std::vector<std::string> ShellTest::desktop_log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(desktop_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<int> ShellTest::registered_pids() {
    std::vector<int> pids;
    if (auto sidecars = app_->state<Sidecars>())
        for (auto pid : sidecars->pids()) pids.push_back(pid);
    return pids;
}

std::optional<pid_t> ShellTest::standin_pid(const std::string& service) const {
    return test::standin_pid(reports_.path(), service);
}

std::vector<pid_t> ShellTest::service_pids() const {
    return test::standin_pids(reports_.path(), {"sysaudio", "qdrant", "backend"});
}

std::map<std::string, std::string> ShellTest::standin_env(const std::string& service) const {
    auto report = read_standin_report(reports_.path(), service);
    return report ? report->env : std::map<std::string, std::string>{};
}

}  // namespace quillora::test
