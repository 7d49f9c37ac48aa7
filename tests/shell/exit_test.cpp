// Every way out stops every child; a running copy makes a second one give way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "services/process.hpp"
#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

std::vector<int> service_pids(const ShellTest& t) {
    return {t.standin_pid("sysaudio"), t.standin_pid("qdrant"), t.standin_pid("backend")};
}

TEST_F(ShellTest, TrayQuitExitsZeroAndStopsEveryChild) {
    start();
    ASSERT_TRUE(wait_boot());
    auto pids = service_pids(*this);
    for (int pid : pids) ASSERT_TRUE(process_running(pid));
    driver_->choose_menu_item("quit");
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    for (int pid : pids) EXPECT_FALSE(process_running(pid)) << pid;
}

class ExitSignal : public ShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignal, EndsThroughTheNormalExitPath) {
    start();
    ASSERT_TRUE(wait_boot());
    auto pids = service_pids(*this);
    ASSERT_EQ(driver_->deliver_signal(GetParam()), 0);
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    for (int pid : pids) EXPECT_FALSE(process_running(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ShellTest, ExitDuringTheBootLeavesNoChildBehind) {
    // The audio service never answers, so the boot is still waiting on it
    // when we exit; the vector store and backend it starts afterwards must not survive.
    ScopedEnv sw("QUILLORA_STANDIN", "sysaudio:never-listen");
    auto options = fast_options();
    options.boot.sysaudio = {1500ms, 80ms};
    start(options);
    ASSERT_TRUE(eventually([&] { return standin_pid("sysaudio") > 0; }));
    EXPECT_EQ(stop(), 0);
    ASSERT_TRUE(wait_boot());
    // Nothing was started once the exit had begun.
    EXPECT_EQ(standin_pid("qdrant"), -1);
    EXPECT_NE(desktop_log().find("ERROR the application is exiting\n"), std::string::npos) << desktop_log();
    for (const char* service : {"sysaudio", "qdrant", "backend"}) {
        int pid = standin_pid(service);
        if (pid > 0) {
            EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 5s)) << service;
        }
    }
    EXPECT_TRUE(registered_pids().empty());
}

TEST_F(ShellTest, SecondCopyGivesWayToALiveOne) {
    // A live process whose command line names the application.
    auto fake = home_.path() / "quillora-desktop";
    std::filesystem::copy_file("/bin/sleep", fake);
    SpawnSpec cmd;
    cmd.program = fake;
    cmd.args = {"60"};
    auto pid = spawn_process(cmd);
    ASSERT_TRUE(pid.has_value());
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "instance.pid", std::to_string(*pid) + "\n");

    start();
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_EQ(driver_->forward_requests(), 1);
    EXPECT_EQ(driver_->forward_request_dir(), data_dir());
    EXPECT_TRUE(driver_->listening_dir().empty());
    EXPECT_EQ(read_file(data_dir() / "instance.pid"), std::to_string(*pid) + "\n");
    auto lines = desktop_log_lines();
    ASSERT_EQ(lines.size(), 1u) << desktop_log();
    EXPECT_EQ(lines[0].rfind("nofile ", 0), 0u);
    EXPECT_TRUE(registered_pids().empty());
    EXPECT_TRUE(driver_->window("main").scripts.empty());

    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
}

TEST(ExitFallback, RequestAfterTheLoopEndedEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            auto app = shell::assemble().build(manifest::app_manifest());
            // No loop has run and none will: build a loop, end it, then ask again.
            auto& a = **app;
            a.dispatch([&a] { a.request_exit(0); });
            ::setenv("QUILLORA_DESKTOP_RESOURCES", "/nonexistent", 1);
            ::setenv("HOME", "/dev/null", 1);
            a.run([](platform::App&, const platform::RunEvent&) {});
            a.request_exit(0);
            std::_Exit(7);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}

// The real program, built on the in-memory backend, booted against the stand-ins.
struct RealProgram {
    TempDir home, reports;
    pid_t pid = -1;

    bool start_and_wait_ready() {
        SpawnSpec cmd;
        cmd.program = QUILLORA_HEADLESS_EXE;
        cmd.env_set = {{"HOME", home.path().string()},
                        {"QUILLORA_DESKTOP_RESOURCES", standin_resources().string()},
                        {"QUILLORA_STANDIN_REPORT_DIR", reports.path().string()}};
        cmd.env_unset = {"QUILLORA_STANDIN"};
        auto started = spawn_process(cmd);
        if (!started) return false;
        pid = *started;
        auto log = home.path() / "Library/Application Support/Quillora/logs/desktop.log";
        return eventually([&] { return read_file(log).find("\nready ") != std::string::npos; }, 30s);
    }
    int service_pid(const char* service) const {
        auto text = read_file(reports.path() / (std::string(service) + ".json"));
        auto at = text.find("\"pid\"");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + text.find(':', at) + 1);
    }
    ~RealProgram() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
};

// Both mechanisms are in play where the parent-death signal is built in;
// without it (and on macOS) the watchdog beside the program is the only one.
TEST(RealProgramRun, KilledOutrightTakesItsServicesWithIt) {
    RealProgram shell;
    ASSERT_TRUE(shell.start_and_wait_ready());
    const auto log = read_file(shell.home.path() / "Library/Application Support/Quillora/logs/desktop.log");
    ASSERT_EQ(log.find("watchdog not started"), std::string::npos) << log;
    std::vector<int> pids{shell.service_pid("sysaudio"), shell.service_pid("qdrant"), shell.service_pid("backend")};
    for (int pid : pids) ASSERT_GT(pid, 0);
    ::kill(shell.pid, SIGKILL);
    ::waitpid(shell.pid, nullptr, 0);
    shell.pid = -1;
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 5s)) << pid;
}

TEST(RealProgramRun, SigtermExitsZeroWithNoServiceLeft) {
    RealProgram shell;
    ASSERT_TRUE(shell.start_and_wait_ready());
    int backend = shell.service_pid("backend");
    ::kill(shell.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(shell.pid, &status, 0), shell.pid);
    shell.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(process_running(backend));
}

}  // namespace
}  // namespace quillora::test
