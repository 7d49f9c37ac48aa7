#include "services/sidecars.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/child.hpp"
#include "support/cloexec.hpp"
#include "support/support.hpp"

namespace quillora {
namespace {

using test::eventually;
using test::process_running;
using test::reaped;
using test::signal_process;

// A real child that runs until killed; its standard output optionally on a
// descriptor of ours.
ChildHandle start_sleeper(int stdout_fd = -1) {
    SpawnSpec cmd;
    cmd.program = "sleep";
    cmd.search_path = true;
    cmd.args = {"60"};
    cmd.stdout_fd = stdout_fd;
    auto pid = spawn_process(cmd);
    EXPECT_TRUE(pid.has_value());
    return ChildHandle(pid.value_or(-1));
}

TEST(ChildHandle, KillAndReapRecordsTheStatusOnce) {
    ChildHandle child = start_sleeper();
    const pid_t pid = child.pid();
    EXPECT_FALSE(child.exit_status().has_value());
    child.kill_and_reap();
    ASSERT_TRUE(child.exit_status().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child.exit_status()));
    EXPECT_EQ(WTERMSIG(*child.exit_status()), SIGKILL);
    EXPECT_TRUE(reaped(pid));
    child.kill_and_reap();  // collected: no second signal, no second wait
    EXPECT_EQ(WTERMSIG(*child.exit_status()), SIGKILL);
}

#if defined(__linux__)
// A folder of the cgroup v1 freezer holding one process: frozen, a process
// takes no signal, SIGKILL included, until thawed; as one stuck on NFS, FUSE
// or a driver. Not there: no v1 freezer here, or not allowed to make one.
class FrozenGroup {
public:
    FrozenGroup() : dir_("/sys/fs/cgroup/freezer/quillora-test-" + std::to_string(::getpid())) {
        std::error_code ec;
        made_ = std::filesystem::create_directory(dir_, ec);
    }
    ~FrozenGroup() {
        if (!made_) return;
        (void)set("freezer.state", "THAWED");
        std::error_code ec;
        // Empty once its process ended and was reaped.
        test::eventually([&] { return std::filesystem::remove(dir_, ec); });
    }
    bool freeze(pid_t pid) {
        return made_ && set("cgroup.procs", std::to_string(pid)) && set("freezer.state", "FROZEN") &&
               test::eventually([&] { return test::read_file(dir_ / "freezer.state").starts_with("FROZEN"); });
    }
    bool thaw() { return set("freezer.state", "THAWED"); }

private:
    bool set(const char* file, const std::string& value) {
        const int fd = ::open((dir_ / file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        ::close(fd);
        return written;
    }
    std::filesystem::path dir_;
    bool made_ = false;
};

// The exit path's wait for a child the kernel cannot end at once is bounded:
// the shell says so in its log and exits anyway (the child ends when it can).
TEST(Sidecars, AChildThatCannotEndDoesNotHoldTheExit) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    FrozenGroup frozen;
    ChildHandle child = start_sleeper();
    const pid_t pid = child.pid();
    if (!frozen.freeze(pid)) {
        child.kill_and_reap();
        GTEST_SKIP() << "no cgroup v1 freezer to use here";
    }
    Sidecars sidecars;
    sidecars.push(std::move(child));
    sidecars.seal();
    sidecars.kill_all();  // returns: before the limit it would wait for ever
    EXPECT_TRUE(sidecars.pids().empty());
    EXPECT_EQ(test::read_file(test::data_dir_in(home.path()) / "logs/desktop.log"),
              "child " + std::to_string(pid) + " did not end within 3 s of SIGKILL; exiting without it\n");
    ASSERT_TRUE(frozen.thaw());
    auto status = wait_exit(pid);  // the SIGKILL it held lands now
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}
#endif

TEST(Sidecars, ChildrenThatEndOnTheirOwnAreSeenOnceAndNeverSignalled) {
    Sidecars sidecars;
    SpawnSpec quits;
    quits.program = "sh";
    quits.search_path = true;
    quits.args = {"-c", "exit 7"};
    auto quitter = spawn_process(quits);
    ASSERT_TRUE(quitter.has_value());
    ChildHandle sleeper_handle = start_sleeper();
    const pid_t sleeper = sleeper_handle.pid();
    sidecars.push(ChildHandle(*quitter));
    sidecars.push(std::move(sleeper_handle));

    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = sidecars.ended(*quitter)).has_value(); }));
    EXPECT_EQ(end_text(*status), "exited with status 7");
    EXPECT_EQ(sidecars.ended(*quitter), status) << "asked again: the same answer";
    EXPECT_FALSE(sidecars.ended(sleeper).has_value());
    EXPECT_FALSE(sidecars.ended(::getpid()).has_value()) << "not registered";
    EXPECT_TRUE(reaped(*quitter));
    // Already seen through ended(): not news.
    EXPECT_FALSE(sidecars.newly_ended().has_value());

    ASSERT_TRUE(signal_process(sleeper, SIGTERM));
    std::optional<std::pair<pid_t, int>> news;
    ASSERT_TRUE(eventually([&] { return (news = sidecars.newly_ended()).has_value(); }));
    EXPECT_EQ(news->first, sleeper);
    EXPECT_EQ(end_text(news->second), "was ended by signal 15");
    EXPECT_FALSE(sidecars.newly_ended().has_value());

    // Once exit has begun, ends are the exit path's own doing.
    ChildHandle late = start_sleeper();
    const pid_t late_pid = late.pid();
    sidecars.push(std::move(late));
    ASSERT_TRUE(signal_process(late_pid, SIGKILL));
    sidecars.seal();
    EXPECT_TRUE(sidecars.sealed());
    EXPECT_FALSE(eventually([&] { return sidecars.newly_ended().has_value(); }, std::chrono::milliseconds(300)));
    sidecars.kill_all();
    EXPECT_TRUE(reaped(late_pid));
}

TEST(Sidecars, KillAllStopsAndReapsEveryChild) {
    Sidecars sidecars;
    sidecars.kill_all();  // empty: nothing to do

    ChildHandle running = start_sleeper();
    // One that ended on its own and is still a zombie.
    SpawnSpec cmd;
    cmd.program = "true";
    cmd.search_path = true;
    auto exited = spawn_process(cmd);
    ASSERT_TRUE(exited.has_value());
    ASSERT_TRUE(eventually([&] { return !process_running(*exited); }));
    ASSERT_FALSE(reaped(*exited));

    const pid_t running_pid = running.pid();
    sidecars.push(std::move(running));
    sidecars.push(ChildHandle(*exited));
    EXPECT_EQ(sidecars.pids(), (std::vector<pid_t>{running_pid, *exited}));

    sidecars.kill_all();
    EXPECT_TRUE(sidecars.pids().empty());
    EXPECT_FALSE(process_running(running_pid));
    EXPECT_TRUE(reaped(running_pid));
    EXPECT_TRUE(reaped(*exited));
    sidecars.kill_all();  // again: nothing left
}

// Each child holds one pipe; the pipe reports end-of-file when its child is
// gone. A child must never be seen gone in an earlier batch than one
// registered before it.
TEST(Sidecars, ChildrenStopInRegistrationOrder) {
    constexpr int kChildren = 4;
    std::vector<UniqueFd> readers;
    std::vector<pid_t> pids;
    Sidecars sidecars;
    for (int i = 0; i < kChildren; ++i) {
        int fds[2] = {-1, -1};
        ASSERT_EQ(test::cloexec_pipe(fds), 0);
        readers.emplace_back(fds[0]);
        UniqueFd writer(fds[1]);
        ChildHandle child = start_sleeper(writer.get());
        pids.push_back(child.pid());
        sidecars.push(std::move(child));
    }
    std::vector<int> batch_of(kChildren, -1);
    std::thread watcher([&] {
        int batch = 0;
        for (int open = kChildren; open > 0; ++batch) {
            std::vector<pollfd> polls;
            for (int i = 0; i < kChildren; ++i)
                if (batch_of[i] < 0) polls.push_back({readers[i].get(), POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 10000) <= 0) return;
            for (int i = 0; i < kChildren; ++i) {
                if (batch_of[i] >= 0) continue;
                auto it =
                    std::find_if(polls.begin(), polls.end(), [&](const pollfd& p) { return p.fd == readers[i].get(); });
                if (it->revents) {
                    batch_of[i] = batch;
                    --open;
                }
            }
        }
    });
    sidecars.kill_all();
    watcher.join();
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_GE(batch_of[i], 0) << "child " << i << " not seen ending";
        if (i > 0) {
            EXPECT_LE(batch_of[i - 1], batch_of[i]) << "child " << i << " ended before child " << i - 1;
        }
        EXPECT_TRUE(reaped(pids[i]));
    }
}

TEST(Sidecars, TheChildsOwnChildrenEndWithIt) {
    SpawnSpec cmd;
    cmd.program = "sh";
    cmd.search_path = true;
    cmd.args = {"-c", "sleep 60 >/dev/null & echo $!; wait"};
    test::Child started(cmd, true);
    ASSERT_TRUE(started.started());
    const pid_t grandchild = std::stoi(started.read_line());
    const pid_t shell = started.release();

    Sidecars sidecars;
    sidecars.push(ChildHandle(shell));
    sidecars.kill_all();
    EXPECT_TRUE(reaped(shell));
    // Not ours to reap here (this process adopts no orphans): gone or a zombie of init's.
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); })) << grandchild;
}

TEST(Sidecars, DestructorStopsWhatIsLeft) {
    pid_t pid;
    {
        Sidecars sidecars;
        ChildHandle child = start_sleeper();
        pid = child.pid();
        sidecars.push(std::move(child));
    }
    EXPECT_TRUE(reaped(pid));
}

TEST(Sidecars, AfterSealALatePushIsStoppedAtOnce) {
    Sidecars sidecars;
    ChildHandle early = start_sleeper();
    const pid_t early_pid = early.pid();
    sidecars.push(std::move(early));
    sidecars.seal();

    ChildHandle late = start_sleeper();
    const pid_t late_pid = late.pid();
    sidecars.push(std::move(late));
    EXPECT_TRUE(reaped(late_pid));
    EXPECT_EQ(sidecars.pids(), std::vector<pid_t>{early_pid});
    EXPECT_TRUE(process_running(early_pid));

    sidecars.kill_all();
    EXPECT_TRUE(reaped(early_pid));
}

TEST(Sidecars, StartRegistersOrPassesTheLaunchersError) {
    Sidecars sidecars;
    pid_t pid = -1;
    auto started = sidecars.start([&]() -> std::expected<ChildHandle, std::string> {
        ChildHandle child = start_sleeper();
        pid = child.pid();
        return child;
    });
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(sidecars.pids(), std::vector<pid_t>{pid});

    auto failed =
        sidecars.start([] { return std::expected<ChildHandle, std::string>(std::unexpected("qdrant missing: /x")); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "qdrant missing: /x");
    EXPECT_EQ(sidecars.pids().size(), 1u);
    sidecars.kill_all();
    EXPECT_TRUE(reaped(pid));
}

TEST(Sidecars, AnExitDuringAStartStillStopsThatChild) {
    Sidecars sidecars;
    std::atomic<bool> inside{false};
    std::atomic<pid_t> pid{-1};
    std::thread boot([&] {
        (void)sidecars.start([&]() -> std::expected<ChildHandle, std::string> {
            inside = true;
            // The exit arrives while this child is being started.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ChildHandle child = start_sleeper();
            pid = child.pid();
            return child;
        });
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    sidecars.seal();
    sidecars.kill_all();
    boot.join();
    ASSERT_GT(pid.load(), 0);
    EXPECT_TRUE(reaped(pid.load()));

    bool launched = false;
    auto refused = sidecars.start([&] {
        launched = true;
        return std::expected<ChildHandle, std::string>(start_sleeper());
    });
    EXPECT_FALSE(launched);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Sidecars::kExiting);
}

}  // namespace
}  // namespace quillora
