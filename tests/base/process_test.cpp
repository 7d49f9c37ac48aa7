#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "support/child.hpp"
#include "support/helper_report.hpp"
#include "support/support.hpp"

namespace quillora {
namespace {

using test::helper_program;
using test::parse_report;
using test::run_and_capture;
using test::ScopedEnv;
using test::TempDir;

TEST(Spawn, ChildGetsOnlyItsThreeStreamsInOurProcessGroup) {
    TempDir tmp;
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
    ASSERT_GE(leaked, 3);
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    SpawnSpec cmd;
    cmd.program = helper_program();
    cmd.args = {"report", "two words", ""};
    cmd.cwd = tmp.path();
    cmd.stdin_fd = null_in;
    auto run = run_and_capture(cmd);
    ::close(leaked);
    ::close(null_in);
    ASSERT_EQ(run.start_error, 0);

    auto report = parse_report(run.out);
    EXPECT_EQ(report.fds, (std::vector<int>{0, 1, 2})) << run.out;
    EXPECT_EQ(report.pgid, ::getpgid(0));
    EXPECT_EQ(report.ppid, ::getpid());
    EXPECT_EQ(report.cwd, tmp.path().string());
    EXPECT_EQ(report.args, (std::vector<std::string>{helper_program().string(), "report", "two words", ""}));
}

TEST(Spawn, AChildMayLeadAProcessGroupOfItsOwn) {
    SpawnSpec cmd;
    cmd.program = helper_program();
    cmd.args = {"report"};
    cmd.own_group = true;
    test::Child child(cmd, true);
    ASSERT_TRUE(child.started());
    const pid_t pid = child.pid();
    const auto report = parse_report(child.read_all());
    EXPECT_EQ(report.pgid, pid);
    EXPECT_EQ(child.wait(), 0);
}

// The child's streams given as our own 1 and 2, in any arrangement: a source
// that is itself one of the targets must not be clobbered before it is used,
// and one of ours marked close-on-exec must still reach the child.
TEST(Spawn, RedirectionsMayUseTheStandardDescriptorsThemselves) {
    struct Case {
        const char* name;
        int stdout_fd;
        int stderr_fd;
        bool ours_close_on_exec;
        const char* in_file_1;  // what lands in the file behind our 1
        const char* in_file_2;  // and behind our 2
    };
    const Case cases[] = {
        {"both on our 2", 2, 2, false, "", "to-stdout\nto-stderr\n"},
        {"swapped", 2, 1, false, "to-stderr\n", "to-stdout\n"},
        {"each on its own slot, close-on-exec", 1, 2, true, "to-stdout\n", "to-stderr\n"},
        {"swapped, close-on-exec", 2, 1, true, "to-stderr\n", "to-stdout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::filesystem::path files[2] = {tmp.path() / "one.txt", tmp.path() / "two.txt"};
        const int saved[2] = {::dup(1), ::dup(2)};
        ASSERT_GE(saved[0], 0);
        ASSERT_GE(saved[1], 0);
        std::fflush(stdout);
        for (int i = 0; i < 2; ++i) {
            int file = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ::dup2(file, i + 1);  // our 1 and 2 now point at the files
            ::close(file);
            if (c.ours_close_on_exec) ::fcntl(i + 1, F_SETFD, FD_CLOEXEC);
        }

        SpawnSpec cmd;
        cmd.program = "sh";
        cmd.search_path = true;
        cmd.args = {"-c", "echo to-stdout; echo to-stderr >&2"};
        cmd.stdout_fd = c.stdout_fd;
        cmd.stderr_fd = c.stderr_fd;
        auto pid = spawn_process(cmd);
        for (int i = 0; i < 2; ++i) {
            ::dup2(saved[i], i + 1);
            ::close(saved[i]);
        }
        ASSERT_TRUE(pid.has_value()) << system_error_text(pid.error());
        auto status = wait_exit(*pid);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_EQ(test::read_file(files[0]), c.in_file_1);
        EXPECT_EQ(test::read_file(files[1]), c.in_file_2);
    }
}

#if defined(__linux__)
std::string status_field(const std::string& status, const std::string& name) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// Reads the child's signal state from /proc.
TEST(LinuxProc, ChildStartsWithEmptyMaskAndDefaultSigpipe) {
    // Both set in the shell, neither may reach the child.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto status = run_tool("cat", {"/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status_field(status->out, "SigBlk"), "0000000000000000") << status->out;
    const unsigned long long ignored = std::strtoull(status_field(status->out, "SigIgn").c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << status->out;
}
#endif

TEST(Spawn, StartFailuresCarryTheRealError) {
    TempDir tmp;
    test::write_file(tmp.path() / "plain.txt", "#!/bin/sh\n");
    ::chmod((tmp.path() / "plain.txt").c_str(), 0644);
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::optional<std::filesystem::path> cwd;
        bool search_path;
        int error;
    };
    const Case cases[] = {
        {"not executable", tmp.path() / "plain.txt", std::nullopt, false, EACCES},
        {"a folder", tmp.path(), std::nullopt, false, EACCES},
        {"missing program", tmp.path() / "absent", std::nullopt, false, ENOENT},
        {"missing working directory", "/usr/bin/true", tmp.path() / "gone", false, ENOENT},
        {"not on PATH", "quillora-no-such-tool", std::nullopt, true, ENOENT},
    };
    for (const auto& c : cases) {
        SpawnSpec cmd;
        cmd.program = c.program;
        cmd.cwd = c.cwd;
        cmd.search_path = c.search_path;
        auto pid = spawn_process(cmd);
        ASSERT_FALSE(pid.has_value()) << c.what;
        EXPECT_EQ(pid.error(), c.error) << c.what << ": " << system_error_text(pid.error());
    }
    // Every child that failed after the fork has been reaped.
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The launchers' existence checks look at a relative program from the
// shell's working directory; the start must find the same file even when
// the child gets another working directory.
TEST(Spawn, RelativeProgramIsTheShellsNotTheChilds) {
    TempDir elsewhere;
    std::error_code ec;
    auto relative = std::filesystem::relative(helper_program(), std::filesystem::current_path(), ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(relative.is_relative());
    SpawnSpec cmd;
    cmd.program = relative;
    cmd.args = {"report"};
    cmd.cwd = elsewhere.path();
    auto run = run_and_capture(cmd);
    ASSERT_EQ(run.start_error, 0) << system_error_text(run.start_error);
    auto report = parse_report(run.out);
    EXPECT_EQ(report.cwd, elsewhere.path().string());
    ASSERT_FALSE(report.args.empty());
    EXPECT_EQ(report.args[0], relative.string());
}

TEST(Spawn, EnvironmentIsOursWithChangesApplied) {
    ScopedEnv keep("QUILLORA_T_KEEP", "shell value");
    ScopedEnv replace("QUILLORA_T_REPLACE", "old");
    ScopedEnv drop("QUILLORA_T_DROP", "bye");
    auto env = run_tool(
        "env", {},
        {.env_set = {{"QUILLORA_T_REPLACE", "new"}, {"QUILLORA_T_ADDED", "a=b c"}, {"QUILLORA_T_ADDED", "last"}},
         .env_unset = {"QUILLORA_T_DROP"}});
    ASSERT_TRUE(env.has_value());
    std::map<std::string, std::vector<std::string>> seen;
    std::istringstream in(env->out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(seen["QUILLORA_T_KEEP"], V{"shell value"});
    EXPECT_EQ(seen["QUILLORA_T_REPLACE"], V{"new"});
    EXPECT_EQ(seen["QUILLORA_T_ADDED"], V{"last"});
    EXPECT_EQ(seen.count("QUILLORA_T_DROP"), 0u);
    EXPECT_EQ(seen["PATH"], V{std::getenv("PATH")});
}

// A child that runs until its standard input ends: `cat` reading from a
// pipe whose write end the test holds.
struct Held {
    pid_t pid = -1;
    UniqueFd feed;
};
Held start_held_child() {
    auto pipe = make_pipe();
    if (!pipe) return {};
    SpawnSpec cmd;
    cmd.program = "cat";
    cmd.search_path = true;
    cmd.stdin_fd = pipe->read_end.get();
    auto pid = spawn_process(cmd);
    return {pid.value_or(-1), std::move(pipe->write_end)};
}

TEST(Wait, TryWaitLeavesARunningChildAndReapsAnEndedOne) {
    Held child = start_held_child();
    ASSERT_GT(child.pid, 0);
    auto running = try_wait(child.pid);
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE(test::signal_process(child.pid, SIGTERM));
    std::optional<int> status;
    ASSERT_TRUE(test::eventually([&] {
        auto ended = try_wait(child.pid);
        if (ended && *ended) status = **ended;
        return status.has_value() || !ended;
    }));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);

    // Reaped once: neither wait finds it again.
    auto polled = try_wait(child.pid);
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), ECHILD);
    auto waited = wait_exit(child.pid);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), ECHILD);
}

// Pid 0 and -1 name a process group and every process this user may signal.
// Signal 0 sends nothing even where the refusal were broken, yet kill()
// would succeed on both: EINVAL and a failed test show the refusal itself.
TEST(Signals, PidsThatNameMoreThanOneProcessAreRefused) {
    Held child = start_held_child();
    ASSERT_GT(child.pid, 0);
    for (pid_t pid : {0, -1, -child.pid}) {
        SCOPED_TRACE(pid);
        auto sent = send_signal(pid, 0);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), EINVAL);
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(test::signal_process(pid, 0)), "refused to send signal 0 to pid");
        // Nor is any child reaped on another's behalf.
        int status = 0;
        EXPECT_EQ(wait_child(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(test::signal_process(std::nullopt, 0)), "a process that never reported");

    // The one process asked for is reached.
    EXPECT_TRUE(send_signal(child.pid, 0).has_value());
    EXPECT_TRUE(test::signal_process(child.pid, SIGTERM));
    auto status = wait_exit(child.pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// Signals that land while the caller waits (a handler installed without
// SA_RESTART, as a toolkit's may be) must not end the wait early.
TEST(Wait, WaitExitOutlastsSignalsToTheWaitingThread) {
    struct sigaction on_usr1 {
    }, previous{};
    on_usr1.sa_handler = [](int) {};
    sigemptyset(&on_usr1.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &on_usr1, &previous), 0);
    Held child = start_held_child();
    ASSERT_GT(child.pid, 0);

    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 20; ++i) {
            ::pthread_kill(waiter, SIGUSR1);
            ::usleep(5000);
        }
        child.feed.reset();  // end of input: cat exits 0
    });
    auto status = wait_exit(child.pid);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    if (!status) (void)wait_exit(child.pid);

    ASSERT_TRUE(status.has_value()) << system_error_text(status.error());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(RunTool, OutcomesAndOutput) {
    // Far more than a pipe holds: the reader must drain while the tool writes.
    auto big = run_tool("head", {"-c", "3000000", "/dev/zero"});
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->exited);
    EXPECT_EQ(big->status, 0);
    EXPECT_EQ(big->out.size(), 3000000u);

    auto failing = run_tool("sh", {"-c", "echo partial; echo noise >&2; exit 7"});
    ASSERT_TRUE(failing.has_value());
    EXPECT_TRUE(failing->exited);
    EXPECT_EQ(failing->status, 7);
    EXPECT_EQ(failing->out, "partial\n");  // standard error is not mixed in

    auto killed = run_tool("sh", {"-c", "kill -9 $$"}, {.output = ToolOutput::Null});
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->out, "");

    // stdin from the null device: cat ends at once instead of waiting for us.
    auto cat = run_tool("cat", {});
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->out, "");

    auto missing = run_tool("quillora-no-such-tool", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
}

// A tool that never answers (osascript waiting on a hung application) must
// not hold its caller: past the limit it is killed and reaped.
TEST(RunTool, ATimeLimitEndsAToolThatDoesNotFinish) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* script;
        ToolOutput output;
        bool timed_out;
        std::string out;
    };
    const Case cases[] = {
        {"silent, output not read", "exec sleep 30", ToolOutput::Null, true, ""},
        {"writes, then holds the pipe open", "echo early; exec sleep 30", ToolOutput::Capture, true, "early\n"},
        {"finishes in time", "echo done", ToolOutput::Capture, false, "done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto run = run_tool("sh", {"-c", c.script}, {.output = c.output, .time_limit = 300ms});
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->timed_out, c.timed_out);
        EXPECT_EQ(run->exited, !c.timed_out);
        EXPECT_EQ(run->out, c.out);
        // Far below the tool's own 30 s: the limit, not the tool, ended the wait.
        EXPECT_LT(took, 20s);
    }
}

TEST(RunTool, UnsetPathFallsBackToSystemFolders) {
    ScopedEnv path("PATH", std::nullopt);
    auto out = run_tool("echo", {"found"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "found\n");
}

// The helper starts a child from a thread that then ends (as the boot thread
// does), and is killed outright: its child must not survive it, and must not
// die merely because the starting thread ended. Needs the parent-death signal.
TEST(ParentDeath, ChildrenDieWithTheShellNotWithTheStartingThread) {
    SpawnSpec cmd;
    cmd.program = helper_program();
    cmd.args = {"spawn-from-thread", "sleep", "60"};
    test::Child helper(cmd, true);
    ASSERT_TRUE(helper.started());
    const std::string line = helper.read_line();
    ASSERT_FALSE(line.empty());
    const pid_t grandchild = std::stoi(line);

    // Long enough for a death signal tied to the ended thread to have arrived.
    ::usleep(300 * 1000);
    EXPECT_TRUE(test::process_running(grandchild));

    helper.stop();
    const bool gone = test::eventually([&] { return !test::process_running(grandchild); });
    EXPECT_TRUE(gone);
    if (!gone) test::signal_process(grandchild, SIGKILL);
}

}  // namespace
}  // namespace quillora
