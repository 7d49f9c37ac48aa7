// The single-instance guard with real processes: kill, ps, and helper copies
// whose executable name marks them as the application.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probes/instance.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/child.hpp"
#include "support/cloexec.hpp"
#include "support/support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

std::string own_pid() { return std::to_string(::getpid()); }

using test::Child;

Child start(const std::string& program, std::vector<std::string> args, int stdin_fd = -1, int stdout_fd = -1) {
    SpawnSpec cmd;
    cmd.program = program;
    cmd.search_path = program.find('/') == std::string::npos;
    cmd.args = std::move(args);
    cmd.stdin_fd = stdin_fd;
    cmd.stdout_fd = stdout_fd;
    return Child(cmd);
}

std::string dead_pid() { return std::to_string(test::ended_pid()); }

TEST(ParseInstancePid, AcceptsOnlyATrimmedUnsignedDecimal) {
    struct Case {
        std::string bytes;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"12345", 12345},
        {"  12345 \n", 12345},
        {"\t12345\r\n", 12345},
        {"+123", 123},
        {"0042", 42},
        {"4294967295", 4294967295u},
        {"\u00a0\u3000 77\u2028\u0085", 77},
        {"\u1680\u2000\u200a\u202f\u205f9\u2029", 9},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {"12a3", std::nullopt},
        {"12 3", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\uff11\uff12", std::nullopt},  // full-width digits
        {"\u200b12", std::nullopt},      // zero width space is not white space
        {"12\xff", std::nullopt},
        {"\xc2\xa0\x35\xc2", std::nullopt},  // NO-BREAK SPACE, "5", a truncated character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(parse_instance_pid(c.bytes), c.expected);
    }
}

TEST(PidAlive, TrueOnlyForAnExistingProcess) {
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(pid_alive(*parse_instance_pid(dead_pid())));
    // Ids the kill tool would read as a process group or as "every process".
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(4294967295u));
}

TEST(PidIsOurApp, MatchesTheNameInAnyLetterCase) {
    struct Case {
        const char* marker;
        bool expected;
    };
    const Case cases[] = {
        {"/Applications/QUILLORA.APP/Contents/MacOS/x", true},
        {"/opt/Quillora-Desktop/bin/run", true},
        {"/opt/quillora desktop", false},
        {"/opt/quilloraXapp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // The marker rides along as an argument, which ps shows in the command line.
        Child holder = start("/usr/bin/python3", {"-c", "import time; time.sleep(60)", c.marker});
        ASSERT_GT(holder.pid(), 0);
        EXPECT_EQ(pid_is_our_app(static_cast<std::uint32_t>(holder.pid())), c.expected);
    }
    EXPECT_FALSE(pid_is_our_app(*parse_instance_pid(dead_pid())));
}

TEST(SingleInstanceGuard, TakesOverWhenNoLiveCopyOwnsTheFile) {
    Child other_program = start("sleep", {"60"});
    ASSERT_GT(other_program.pid(), 0);
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"stale id", dead_pid()},
        {"live other program", std::to_string(other_program.pid())},
        {"own id", own_pid()},
        // Longer than any real id, so a write without truncation would leave digits behind.
        {"malformed", " -4000000000000 \n"},
        {"invalid UTF-8", std::string("\xff").append(std::to_string(other_program.pid()))},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        const auto file = data.path() / "instance.pid";
        if (c.content) test::write_file(file, *c.content);
        int forwarded = 0;
        auto outcome = single_instance_guard(data.path(), [&] { ++forwarded; });
        EXPECT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(forwarded, 0);
        EXPECT_EQ(test::read_file(file), own_pid());
    }
}

TEST(SingleInstanceGuard, UnwritableFileGivesTheSystemError) {
    test::TempDir data;
    auto outcome = single_instance_guard(data.path() / "missing", [] {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (data.path() / "missing" / "instance.pid").string() + ": " + system_error_text(ENOENT));

    std::filesystem::create_directory(data.path() / "instance.pid");
    outcome = single_instance_guard(data.path(), [] {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (data.path() / "instance.pid").string() + ": " + system_error_text(EISDIR));
}

// Helper copies write their outcome lines to a file each.
struct Copy {
    std::filesystem::path report;
    Child child;
    std::string lines() const { return test::read_file(report); }
};

Copy start_copy(const std::filesystem::path& data, const std::filesystem::path& report, int stdin_fd = -1,
                const char* mode = "--wait-go") {
    UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::vector<std::string> args{data.string()};
    if (stdin_fd >= 0) args.push_back(mode);
    return Copy{report, start(QUILLORA_GUARD_HELPER, args, stdin_fd, out.get())};
}

// "Start the new one, quit the old one", as updaters do: a launch while the
// owner is quitting waits for it to end and takes over, instead of giving
// way to a copy that is about to be gone.
TEST(SingleInstanceGuard, ALaunchDuringAQuitBecomesTheOwner) {
    test::TempDir data;
    test::TempDir reports;
    auto input = make_pipe();
    ASSERT_TRUE(input);
    Copy quitting = start_copy(data.path(), reports.path() / "quitting", input->read_end.get(), "--quit-on-input");
    input->read_end.reset();
    ASSERT_TRUE(test::eventually([&] { return quitting.lines() == "owner\n"; })) << quitting.lines();
    const auto file = data.path() / "instance.pid";
    input->write_end.reset();  // quit
    ASSERT_TRUE(test::eventually([&] { return quitting.lines() == "owner\nquitting\n"; })) << quitting.lines();
    EXPECT_EQ(test::read_file(file), std::to_string(quitting.child.pid()) + " quitting");

    int forwarded = 0;
    auto outcome = single_instance_guard(data.path(), [&] { ++forwarded; });
    EXPECT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(forwarded, 0);
    EXPECT_EQ(test::read_file(file), own_pid());
    EXPECT_EQ(quitting.child.wait(), 0) << "took over only once the quitting copy had gone";
}

TEST(SingleInstanceGuard, LiveCopyIsAskedForwardOnceAndKeepsTheFile) {
    test::TempDir data;
    test::TempDir reports;
    Copy first = start_copy(data.path(), reports.path() / "first");
    ASSERT_TRUE(test::eventually([&] { return first.lines() == "owner\n"; })) << first.lines();
    const auto file = data.path() / "instance.pid";
    ASSERT_EQ(test::read_file(file), std::to_string(first.child.pid()));

    int forwarded = 0;
    auto outcome = single_instance_guard(data.path(), [&] { ++forwarded; });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "already-running");
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(test::read_file(file), std::to_string(first.child.pid()));

    // Once that copy has ended, its id is stale and the next start takes over.
    first.child.stop();
    outcome = single_instance_guard(data.path(), [&] { ++forwarded; });
    EXPECT_TRUE(outcome);
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(test::read_file(file), own_pid());
}

// Our copies hold the lock only while they decide; one held past the patience
// is someone else's and must not hang the launch.
TEST(SingleInstanceGuard, ALockHeldPastThePatienceFailsUnlessALiveCopyOwnsTheFile) {
    test::TempDir reports;
    struct Case {
        const char* name;
        bool live_copy_in_file;
        std::string outcome;  // "{file}" stands for the instance file
    } cases[] = {
        {"stranger", false, "{file} is locked by another process"},
        {"stranger while a live copy owns the file", true, "already-running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        const auto file = data.path() / "instance.pid";
        std::optional<Copy> owner;
        if (c.live_copy_in_file) {
            owner.emplace(start_copy(data.path(), reports.path() / c.name));
            ASSERT_TRUE(test::eventually([&] { return owner->lines() == "owner\n"; })) << owner->lines();
        } else {
            test::write_file(file, dead_pid());
        }
        Child holder = test::lock_holder(file);
        ASSERT_TRUE(holder.running());
        int forwarded = 0;
        auto outcome = single_instance_guard(
            data.path(), [&] { ++forwarded; }, 300ms);
        ASSERT_FALSE(outcome);
        std::string expected = c.outcome;
        if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file.string());
        EXPECT_EQ(outcome.error(), expected);
        EXPECT_EQ(forwarded, c.live_copy_in_file ? 1 : 0);
    }
}

TEST(SingleInstanceGuard, CreatesTheFileForThisUserAlone) {
    test::TempDir data;
    ::umask(022);
    ASSERT_TRUE(single_instance_guard(data.path(), [] {}));
    struct stat st;
    ASSERT_EQ(::stat((data.path() / "instance.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstanceGuard, SimultaneousLaunchesLeaveExactlyOneRunning) {
    test::TempDir data;
    test::TempDir reports;
    // A live id of another program makes every copy run kill and ps before
    // deciding, which widens the window in which unguarded copies collide.
    Child other_program = start("sleep", {"60"});
    test::write_file(data.path() / "instance.pid", std::to_string(other_program.pid()));
    int go[2] = {-1, -1};
    ASSERT_EQ(test::cloexec_pipe(go), 0);
    UniqueFd go_read(go[0]), go_write(go[1]);

    std::vector<Copy> copies;
    for (int i = 0; i < 8; ++i)
        copies.push_back(start_copy(data.path(), reports.path() / std::to_string(i), go_read.get()));
    for (const auto& c : copies) ASSERT_GT(c.child.pid(), 0);
    go_write.reset();  // every copy sees end of input now and races into the guard

    auto settled = [&] {
        for (const auto& c : copies)
            if (c.lines().empty() || c.lines() == "forward\n") return false;
        return true;
    };
    ASSERT_TRUE(test::eventually(settled, 30s));

    std::vector<pid_t> owners;
    for (const auto& c : copies) {
        SCOPED_TRACE(c.report.filename().string());
        const std::string lines = c.lines();
        if (lines == "owner\n")
            owners.push_back(c.child.pid());
        else
            EXPECT_EQ(lines, "forward\nalready-running\n");
    }
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(test::read_file(data.path() / "instance.pid"), std::to_string(owners[0]));
    EXPECT_TRUE(test::process_running(owners[0]));
}

}  // namespace
}  // namespace quillora
