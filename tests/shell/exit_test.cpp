// Every way out stops every child; a running copy makes a second one give way.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "base/process.hpp"
#include "shell_fixture.hpp"
#include "support/child.hpp"
#include "support/standin_report.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ShellTest, TrayQuitExitsZeroAndStopsEveryChild) {
    start();
    ASSERT_TRUE(wait_boot());
    auto pids = service_pids();
    for (int pid : pids) ASSERT_TRUE(process_running(pid));
    driver_->choose_menu_item("quit");
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    for (int pid : pids) EXPECT_FALSE(process_running(pid)) << pid;
    // Marked from the start of the quit: a launch meanwhile waits and takes over.
    EXPECT_EQ(read_file(data_dir() / "instance.pid"), std::to_string(::getpid()) + " quitting");
}

class ExitSignal : public ShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignal, EndsThroughTheNormalExitPath) {
    start();
    ASSERT_TRUE(wait_boot());
    auto pids = service_pids();
    ASSERT_EQ(driver_->deliver_signal(GetParam()), 0);
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    for (int pid : pids) EXPECT_FALSE(process_running(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) -> std::string {
                             switch (info.param) {
                                 case SIGTERM: return "TERM";
                                 case SIGINT: return "INT";
                                 default: return "HUP";
                             }
                         });

TEST_F(ShellTest, ExitDuringTheBootLeavesNoChildBehind) {
    // The audio service never answers, so the boot is still waiting on it
    // when we exit; the vector store started beside it must not survive, nor
    // may the backend be started after it.
    ScopedEnv sw("QUILLORA_STANDIN", "sysaudio:never-listen");
    auto options = fast_options();
    options.sysaudio = {1500ms, 80ms};
    start(options);
    ASSERT_TRUE(eventually([&] { return standin_pid("sysaudio") && standin_pid("qdrant"); }));
    EXPECT_EQ(stop(), 0);
    ASSERT_TRUE(wait_boot());
    // Nothing was started once the exit had begun.
    EXPECT_EQ(standin_pid("backend"), std::nullopt);
    EXPECT_NE(desktop_log().find("ERROR the application is exiting\n"), std::string::npos) << desktop_log();
    for (const char* service : {"sysaudio", "qdrant", "backend"}) {
        if (auto pid = standin_pid(service)) {
            EXPECT_TRUE(eventually([&] { return !process_running(*pid); }, 5s)) << service;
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
    Child live(cmd);
    ASSERT_TRUE(live.started());
    const std::string pid = std::to_string(live.pid());
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "instance.pid", pid + "\n");

    start();
    ASSERT_TRUE(wait_loop_end());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_EQ(driver_->forward_requests(), 1);
    EXPECT_EQ(driver_->forward_request_dir(), data_dir());
    EXPECT_TRUE(driver_->listening_dir().empty());
    EXPECT_EQ(read_file(data_dir() / "instance.pid"), pid + "\n");
    auto lines = desktop_log_lines();
    ASSERT_EQ(lines.size(), 1u) << desktop_log();
    EXPECT_EQ(lines[0].rfind("nofile ", 0), 0u);
    EXPECT_TRUE(registered_pids().empty());
    EXPECT_TRUE(main_window().scripts.empty());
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
    Child child;

    std::vector<std::pair<std::string, std::string>> env;  // added to the program's environment
    std::optional<std::pair<rlim_t, rlim_t>> nofile;       // the open-file limit it starts under
    std::vector<std::string> launcher;                     // a program that starts it, and its arguments

    std::filesystem::path data() const { return data_dir_in(home.path()); }
    std::string log() const { return read_file(data() / "logs/desktop.log"); }

    bool start() {
        SpawnSpec cmd;
        cmd.program = QUILLORA_HEADLESS_EXE;
        if (nofile) {
            cmd.program = QUILLORA_NOFILE_LIMIT;
            cmd.args = {std::to_string(nofile->first), std::to_string(nofile->second), QUILLORA_HEADLESS_EXE};
        }
        if (!launcher.empty()) {
            cmd.program = launcher.front();
            cmd.args.assign(launcher.begin() + 1, launcher.end());
            cmd.args.push_back(QUILLORA_HEADLESS_EXE);
        }
        cmd.env_set = {{"HOME", home.path().string()},
                       {"QUILLORA_DESKTOP_RESOURCES", standin_resources().string()},
                       {"QUILLORA_STANDIN_REPORT_DIR", reports.path().string()}};
        cmd.env_set.insert(cmd.env_set.end(), env.begin(), env.end());
        cmd.env_unset = {"XDG_DATA_HOME"};
        if (std::ranges::none_of(env, [](const auto& kv) { return kv.first == "QUILLORA_STANDIN"; }))
            cmd.env_unset.push_back("QUILLORA_STANDIN");
        // Whatever a service signals in its own group can reach no test.
        cmd.own_group = true;
        child = Child(cmd);
        return child.started();
    }
    bool start_and_wait_ready() {
        return start() && eventually([&] { return log().find("\nready ") != std::string::npos; }, 30s);
    }
    // Waits for the boot's last line ("ready ..." or "ERROR ...") and returns it.
    std::string wait_outcome() {
        std::string line;
        eventually(
            [&] {
                auto text = log();
                for (const char* mark : {"\nready ", "\nERROR "}) {
                    if (auto at = text.find(mark); at != std::string::npos) {
                        line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
                        return true;
                    }
                }
                return false;
            },
            30s);
        return line;
    }
    // The most memory the program has held, in KiB (-1 when unknown).
    long peak_rss_kib() const {
#if defined(__APPLE__)
        rusage_info_v4 usage{};
        if (proc_pid_rusage(child.pid(), RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0) return -1;
        return static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
#else
        auto status = read_file("/proc/" + std::to_string(child.pid()) + "/status");
        auto at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
#endif
    }
    // Its exit status after SIGTERM, -1 when it died of a signal.
    int stop() {
        child.signal(SIGTERM);
        return child.wait();
    }
    std::optional<pid_t> service_pid(const char* service) const { return standin_pid(reports.path(), service); }
    std::vector<pid_t> service_pids() const { return standin_pids(reports.path(), {"sysaudio", "qdrant", "backend"}); }
};

// Both mechanisms are in play where the parent-death signal is built in;
// without it (and on macOS) the watchdog beside the program is the only one.
TEST(RealProgramRun, KilledOutrightTakesItsServicesWithIt) {
    RealProgram shell;
    ASSERT_TRUE(shell.start_and_wait_ready());
    const auto log = shell.log();
    ASSERT_EQ(log.find("watchdog not started"), std::string::npos) << log;
    const std::vector<pid_t> pids = shell.service_pids();
    ASSERT_EQ(pids.size(), 3u);
    shell.child.stop();
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 5s)) << pid;
}

TEST(RealProgramRun, SigtermExitsZeroWithNoServiceLeft) {
    RealProgram shell;
    ASSERT_TRUE(shell.start_and_wait_ready());
    const auto backend = shell.service_pid("backend");
    ASSERT_TRUE(backend.has_value());
    EXPECT_EQ(shell.stop(), 0);
    EXPECT_FALSE(process_running(*backend));
}

// A service that signals its own process group (a careless clean-up's
// killpg(0)) reaches itself and what it started, never the shell.
TEST(RealProgramRun, AServiceSignallingItsOwnGroupLeavesTheShellRunning) {
    RealProgram shell;
    shell.env = {{"QUILLORA_STANDIN", "backend:killpg"}};
    ASSERT_TRUE(shell.start_and_wait_ready());
    EXPECT_TRUE(eventually(
        [&] { return shell.log().find("ERROR backend was ended by signal 15 while running") != std::string::npos; },
        10s))
        << shell.log();
    EXPECT_TRUE(shell.child.running());
    EXPECT_EQ(shell.stop(), 0);
}

#if defined(__linux__)
// Started with its standard streams closed (a launcher that closed them), the
// shell fills them with the null device first thing: no file or socket of
// its own may take those numbers and be read or written as a stream.
TEST(LinuxProc, AShellStartedWithClosedStandardStreamsFillsThemWithTheNullDevice) {
    RealProgram shell;
    shell.launcher = {"/bin/sh", "-c", "exec \"$0\" 0<&- 1>&- 2>&-"};
    ASSERT_TRUE(shell.start_and_wait_ready()) << shell.log();
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(shell.child.pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target, "/dev/null") << fd;
    }
    EXPECT_EQ(shell.stop(), 0);
}
#endif

// What may lie where the shell reads and writes its own files: it never
// writes through a link, never waits on a FIFO or a device, reads a few KiB
// at most, and either boots or says why.
TEST(RealProgramRun, HostileFilesInTheDataDirectory) {
    namespace fs = std::filesystem;
    using Plant = std::function<void(const fs::path& at, const fs::path& victim)>;
    const Plant link = [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); };
    const Plant fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const Plant dev_zero = [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); };
    const Plant folder = [](const fs::path& at, const fs::path&) { fs::create_directory(at); };
    const Plant large = [](const fs::path& at, const fs::path&) {  // 300 MB, sparse: cheap to make
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 300L * 1024 * 1024), 0);
        ::close(fd);
    };
    struct Case {
        const char* name;
        Plant plant;
        std::vector<std::string> files;
        std::string outcome;  // the boot's last line, "{data}" standing for the data directory
    } cases[] = {
        {"link to a file", link, {"instance.pid", "config.yaml"}, "ERROR {data}/instance.pid is a symbolic link"},
        {"FIFO", fifo, {"instance.pid", "config.yaml"}, "ERROR {data}/instance.pid is not a regular file"},
        {"/dev/zero", dev_zero, {"instance.pid", "config.yaml"}, "ERROR {data}/instance.pid is a symbolic link"},
        {"folder", folder, {"instance.pid", "config.yaml"}, "ERROR {data}/instance.pid: " + system_error_text(EISDIR)},
        {"large file", large, {"instance.pid", "config.yaml"}, "ready"},
        {"config.yaml alone", fifo, {"config.yaml"}, "ready"},
        {"vector store configuration a link", link, {"qdrant-config.yaml"}, "ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealProgram shell;
        fs::create_directories(shell.data());
        const auto victim = shell.home.path() / "victim";
        write_file(victim, "precious\n");
        for (const auto& file : c.files) c.plant(shell.data() / file, victim);

        ASSERT_TRUE(shell.start());
        std::string outcome = shell.wait_outcome();
        std::string expected = c.outcome;
        if (auto at = expected.find("{data}"); at != std::string::npos) expected.replace(at, 6, shell.data().string());
        if (expected == "ready")
            EXPECT_TRUE(outcome.starts_with("ready ")) << outcome;
        else
            EXPECT_EQ(outcome, expected);
        const long peak = shell.peak_rss_kib();
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 200 * 1024) << "KiB";
        EXPECT_EQ(shell.stop(), 0);
        EXPECT_EQ(read_file(victim), "precious\n");
    }
}

TEST(RealProgramRun, BootsUnderAnOpenFileLimitOfTwenty) {
    RealProgram shell;
    shell.nofile = {20, 20000};
    ASSERT_TRUE(shell.start_and_wait_ready()) << shell.log();
    EXPECT_NE(shell.log().find("nofile soft=10240 hard=20000\n"), std::string::npos) << shell.log();
    EXPECT_EQ(shell.stop(), 0);
}

TEST(RealProgramRun, AServicesOwnWorkerEndsWithTheShell) {
    RealProgram shell;
    shell.env = {{"QUILLORA_STANDIN", "backend:spawn-worker"}};
    ASSERT_TRUE(shell.start_and_wait_ready());
    const std::string backend_log = read_file(shell.data() / "logs/backend.log");
    const auto at = backend_log.find("stand-in backend: worker ");
    ASSERT_NE(at, std::string::npos) << backend_log;
    const int worker = std::atoi(backend_log.c_str() + at + 25);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(process_running(worker));
    EXPECT_EQ(shell.stop(), 0);
    EXPECT_TRUE(eventually([&] { return !process_running(worker); }, 5s)) << worker;
    if (process_running(worker)) signal_process(worker, SIGKILL);
}

#if defined(__linux__)
// Zombie children of `pid` right now.
int zombie_children(pid_t pid) {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == pid) ++zombies;
    }
    return zombies;
}

TEST(RealProgramRun, OrphansTheServicesLeaveAreReapedAsTheyEnd) {
    RealProgram shell;
    shell.env = {{"QUILLORA_STANDIN", "backend:orphans"}};
    ASSERT_TRUE(shell.start_and_wait_ready()) << shell.log();
    // About ten orphans a second end while this runs: without reaping they
    // would pile up past a hundred.
    int most = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, zombie_children(shell.child.pid()));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(most, 6);
    EXPECT_EQ(shell.stop(), 0);
}
#endif

// A parent may hand over SIGCHLD ignored (every wait for curl would fail and
// the healthy backend count as silent) and the exit signals blocked (a
// logout could not end the shell).
TEST(RealProgramRun, InheritedSignalStateIsPutRight) {
    RealProgram shell;
    shell.launcher = {QUILLORA_SIGNAL_STATE_LAUNCHER};
    ASSERT_TRUE(shell.start());
    const std::string outcome = shell.wait_outcome();
    EXPECT_TRUE(outcome.starts_with("ready ")) << shell.log();
    EXPECT_EQ(shell.stop(), 0);  // SIGTERM
}

// Two copies on two data folders (two accounts) started together choose the
// same ports; a backend slow to listen loses its port to the other copy's.
// Both reach ready, the one that lost its port after starting that service
// once more on a new one.
TEST(RealProgramRun, TwoCopiesOnTwoDataFoldersStartedTogetherBothReachReady) {
    RealProgram first, second;
    for (RealProgram* copy : {&first, &second}) copy->env = {{"QUILLORA_STANDIN", "backend:late=1.5"}};
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    const std::string a = first.wait_outcome(), b = second.wait_outcome();
    EXPECT_TRUE(a.starts_with("ready ")) << first.log();
    EXPECT_TRUE(b.starts_with("ready ")) << second.log();
    EXPECT_NE(a.substr(0, a.find("/?v=")), b.substr(0, b.find("/?v=")));
    EXPECT_NE((first.log() + second.log()).find(" was taken by another process; starting it again on "),
              std::string::npos)
        << first.log() << second.log();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// The user's own curl settings must not change what a readiness attempt does.
TEST(RealProgramRun, AUsersCurlrcDoesNotBreakReadiness) {
    RealProgram shell;
    write_file(shell.home.path() / ".curlrc", "output = /dev/null\n");
    ASSERT_TRUE(shell.start());
    const std::string outcome = shell.wait_outcome();
    EXPECT_TRUE(outcome.starts_with("ready ")) << shell.log();
    EXPECT_EQ(shell.stop(), 0);
}

// instance.pid locked by a process that is not a copy of ours, as another
// local user could while the data folder was open to others: the launch
// fails within seconds with a page naming the file, instead of hanging.
TEST(RealProgramRun, AnInstanceLockHeldByAStrangerEndsInAFailurePage) {
    RealProgram shell;
    std::filesystem::create_directories(shell.data());
    const auto file = shell.data() / "instance.pid";
    write_file(file, "1\n");
    Child holder = lock_holder(file);
    ASSERT_TRUE(holder.running());
    ASSERT_TRUE(shell.start());
    EXPECT_EQ(shell.wait_outcome(), "ERROR " + file.string() + " is locked by another process");
    EXPECT_EQ(shell.stop(), 0);
}

// A run's first and last lines say which version ran when, and how it
// ended; logs grown past their bound before it start afresh, the earlier
// ones kept once as "{name}.1".
TEST(RealProgramRun, TheDesktopLogFramesEachRunAndLargeLogsStartAfresh) {
    RealProgram shell;
    const auto logs = shell.data() / "logs";
    std::filesystem::create_directories(logs);
    for (const char* name : {"desktop.log", "backend.log"}) {
        write_file(logs / name, std::string("from long ago\n"));
        std::filesystem::resize_file(logs / name, (17u << 20));  // sparse: no disk taken
    }
    write_file(logs / "backend.log.1", "the run before that\n");
    write_file(logs / "qdrant.log", "small enough\n");
    ASSERT_TRUE(shell.start_and_wait_ready()) << shell.log();
    const pid_t pid = shell.child.pid();
    EXPECT_EQ(shell.stop(), 0);

    EXPECT_EQ(std::filesystem::file_size(logs / "desktop.log.1"), 17u << 20);
    EXPECT_EQ(std::filesystem::file_size(logs / "backend.log.1"), 17u << 20);
    EXPECT_EQ(read_file(logs / "qdrant.log").rfind("small enough\n", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(logs / "qdrant.log.1"));
    EXPECT_LT(std::filesystem::file_size(logs / "backend.log"), 1u << 20);

    std::istringstream in(shell.log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << shell.log();
    std::vector<std::string> moved(lines.begin(), lines.begin() + 2);
    std::ranges::sort(moved);
    EXPECT_EQ(moved, (std::vector<std::string>{
                         "backend.log had grown to 17 MiB: moved to backend.log.1, a fresh one begins",
                         "desktop.log had grown to 17 MiB: moved to desktop.log.1, a fresh one begins"}));
    const std::regex started("run started: Quillora [0-9]+\\.[0-9]+\\.[0-9]+[^,]*, pid " + std::to_string(pid) +
                             ", [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(std::regex_match(lines[2], started)) << lines[2];
    EXPECT_EQ(lines.back(), "run ended: signal 15 (SIGTERM); exit status 0");
}

// A service that writes without end (here about 50 MB/s) is cut back while
// it runs: its log stays near the bound, begins at a whole line, and the
// desktop log says what happened.
TEST(RealProgramRun, AChattyServicesLogStaysBounded) {
    RealProgram shell;
    shell.env = {{"QUILLORA_STANDIN", "backend:chatty"}};
    ASSERT_TRUE(shell.start_and_wait_ready()) << shell.log();
    const auto log = shell.data() / "logs" / "backend.log";
    const std::string said = "backend.log passed 64 MiB: cut back to its last 4 MiB (";
    ASSERT_TRUE(eventually([&] { return shell.log().find(said) != std::string::npos; }, 30s)) << shell.log();
    std::uintmax_t most = 0;
    for (int look = 0; look < 20; ++look) {
        most = std::max(most, std::filesystem::file_size(log));
        std::this_thread::sleep_for(100ms);
    }
    // The bound, and what a look every 0.2 s lets through at this rate.
    EXPECT_LT(most, 80u << 20);
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with("stand-in backend: chatty line ")) << first.substr(0, 200);
    EXPECT_EQ(shell.stop(), 0);
}

}  // namespace
}  // namespace quillora::test
