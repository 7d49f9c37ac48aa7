// The watchdog program and the shell's side of it, with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/error.hpp"
#include "support/child.hpp"
#include "support/helper_report.hpp"
#include "services/sidecars.hpp"
#include "services/watchdog.hpp"
#include "support/support.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kWatchdog = QUILLORA_WATCHDOG;

pid_t start_sleep() {
    SpawnSpec cmd;
    cmd.program = "sleep";
    cmd.search_path = true;
    cmd.args = {"1000"};
    auto pid = spawn_process(cmd);
    return pid ? *pid : -1;
}

TEST(Watchdog, ClosingThePipeKillsWhatIsStillAliveAndEndsItQuietly) {
    auto watchdog = Watchdog::start(kWatchdog);
    ASSERT_TRUE(watchdog) << watchdog.error();
    pid_t ended = start_sleep();
    pid_t alive = start_sleep();
    ASSERT_GT(ended, 0);
    ASSERT_GT(alive, 0);
    EXPECT_TRUE((*watchdog)->watch(ended));
    EXPECT_TRUE((*watchdog)->watch(alive));
    ASSERT_TRUE(signal_process(ended, SIGKILL));
    ::waitpid(ended, nullptr, 0);

    auto status = (*watchdog)->close();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    int child_status = 0;
    ASSERT_EQ(::waitpid(alive, &child_status, 0), alive);
    EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGKILL);
}

TEST(Watchdog, IgnoresTheExitSignalsInAProcessGroupOfItsOwn) {
    auto watchdog = Watchdog::start(kWatchdog);
    ASSERT_TRUE(watchdog) << watchdog.error();
    // start() returns only once the watchdog has said it is ready.
    const pid_t pid = (*watchdog)->pid();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) EXPECT_TRUE(signal_process(pid, sig));
    auto status = (*watchdog)->close();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(Watchdog, AWatchdogThatDiedCostsTheShellNothing) {
    auto watchdog = Watchdog::start(kWatchdog);
    ASSERT_TRUE(watchdog) << watchdog.error();
    ASSERT_TRUE(signal_process((*watchdog)->pid(), SIGKILL));
    ::waitpid((*watchdog)->pid(), nullptr, 0);
    // The write meets a closed pipe: no SIGPIPE may end this process.
    EXPECT_FALSE((*watchdog)->watch(::getpid()));
    EXPECT_FALSE((*watchdog)->close());
}

TEST(Watchdog, AProgramThatIsNoWatchdogIsReportedAndTheChildStartsWithoutIt) {
    const struct {
        const char* program;
        std::string error;
    } cases[] = {
        {"/nonexistent/quillora-watchdog", "start quillora-watchdog: " + system_error_text(ENOENT)},
        {"/usr/bin/true", "start quillora-watchdog: it ended at once"},
        {"/bin/cat", "start quillora-watchdog: no answer"},  // waits on its input for ever
    };
    for (const auto& c : cases) {
        auto started = Watchdog::start(c.program, 300ms);
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error(), c.error);
    }

    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    Sidecars sidecars("/nonexistent/quillora-watchdog");
    auto started =
        sidecars.start([]() -> std::expected<ChildHandle, std::string> { return ChildHandle(start_sleep()); });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(sidecars.pids().size(), 1u);
    EXPECT_EQ(read_file(test::data_dir_in(home.path()) / "logs/desktop.log"),
              "watchdog not started: start quillora-watchdog: " + system_error_text(ENOENT) + "\n");
}

// A stopped watchdog cannot read its pipe's end: the shell's exit must not
// wait on it for ever.
TEST(Watchdog, AStoppedWatchdogIsKilledOnceTheCloseLimitPasses) {
    auto watchdog = Watchdog::start(kWatchdog);
    ASSERT_TRUE(watchdog) << watchdog.error();
    ASSERT_TRUE(signal_process((*watchdog)->pid(), SIGSTOP));
    auto status = (*watchdog)->close(300ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The program leaves through _Exit, past every destructor: the exit path's
// kill_all is where the watchdog goes, and a stopped one must not outlive
// the shell either.
// A registry with a watchdog and one child, its desktop log in a HOME of its own.
class WatchedRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        auto started =
            sidecars.start([]() -> std::expected<ChildHandle, std::string> { return ChildHandle(start_sleep()); });
        ASSERT_TRUE(started) << started.error();
        child = *started;
    }
    std::string desktop_log() const { return read_file(test::data_dir_in(home.path()) / "logs/desktop.log"); }

    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    Sidecars sidecars{kWatchdog};
    pid_t child = -1;
};

TEST_F(WatchedRegistry, TheExitPathEndsTheWatchdogEvenAStoppedOne) {
    const auto watchdog = sidecars.watchdog_pid();
    ASSERT_TRUE(watchdog);
    ASSERT_TRUE(signal_process(*watchdog, SIGSTOP));
    sidecars.seal();
    sidecars.kill_all();
    EXPECT_FALSE(sidecars.watchdog_pid());
    EXPECT_TRUE(reaped(*watchdog));
    EXPECT_TRUE(reaped(child));
}

// Whatever the spawner does at the shell's death, the watchdog alone stops
// the children: the helper starts them without any parent-death signal. In
// the second case the helper's first watchdog was killed and the registry
// started another.
class WatchdogShell : public ::testing::TestWithParam<const char*> {};

TEST_P(WatchdogShell, KilledOutrightLeavesNoChildBehind) {
    SpawnSpec cmd;
    cmd.program = helper_program();
    cmd.args = {GetParam(), kWatchdog.string(), "2"};
    Child shell(cmd, true);
    ASSERT_TRUE(shell.started());
    const std::string line = shell.read_line();
    std::istringstream fields(line);
    std::vector<int> pids;
    for (int pid; fields >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 3u) << line;
    for (int pid : pids) ASSERT_TRUE(process_running(pid)) << pid;

    shell.stop();
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 5s)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Watchdogs, WatchdogShell, ::testing::Values("watched", "watched-replaced"));

TEST_F(WatchedRegistry, AKilledWatchdogIsLoggedAndReplaced) {
    const auto first = sidecars.watchdog_pid();
    ASSERT_TRUE(first);
    ASSERT_TRUE(signal_process(*first, SIGKILL));
    EXPECT_TRUE(eventually([&] {
        sidecars.tend();
        auto now = sidecars.watchdog_pid();
        return now && *now != *first;
    }));
    EXPECT_EQ(desktop_log(), "watchdog was ended by signal 9; starting a new one\n");
}

}  // namespace
}  // namespace quillora::test
