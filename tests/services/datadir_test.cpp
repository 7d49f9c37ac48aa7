#include "services/datadir.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "support/child.hpp"
#include "support/helper_report.hpp"
#include "support/support.hpp"
#include "support/cloexec.hpp"

namespace quillora {
namespace {

using test::data_dir_in;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

#if defined(__APPLE__)
constexpr std::string_view kBelowHome = "Library/Application Support/Quillora";
#else
constexpr std::string_view kBelowHome = ".local/share/Quillora";
#endif

TEST(UserDataDir, FollowsHomeAndXdgDataHome) {
    struct Case {
        std::optional<std::string> home, xdg;
        std::string expected;  // "{}" stands for the platform's folder below HOME
        std::string shown;     // the logs folder as the failure page names it
    };
    // Without TMPDIR, which macOS always sets (FallbackDataDir covers it).
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    const std::string fallback = "/tmp/quillora-" + std::to_string(::geteuid());
    const Case cases[] = {
        {"/home/ann", std::nullopt, "/home/ann/{}", "~/{}/logs/"},
        {"/home/ann/", std::nullopt, "/home/ann/{}", "~/{}/logs/"},
        {"/", std::nullopt, "/{}", "/{}/logs/"},
        {"", std::nullopt, "{}", "{}/logs/"},
        {std::nullopt, std::nullopt, fallback, fallback + "/logs/"},
        {std::string("/home/\xff\xfe"), std::nullopt, fallback, fallback + "/logs/"},
        {std::string("/home/\xc3\xa9l\xc3\xa8ve"), std::nullopt, "/home/\xc3\xa9l\xc3\xa8ve/{}", "~/{}/logs/"},
#if !defined(__APPLE__)
        // A HOME that is only a prefix of the path by its letters does not count.
        {"/home/an", "/home/ann/data", "/home/ann/data/Quillora", "/home/ann/data/Quillora/logs/"},
        {"/home/ann", "/home/ann/data", "/home/ann/data/Quillora", "~/data/Quillora/logs/"},
        {"/home/ann", "/srv/x/", "/srv/x/Quillora", "/srv/x/Quillora/logs/"},
        {std::nullopt, "/srv/x", "/srv/x/Quillora", "/srv/x/Quillora/logs/"},
        // Only an absolute XDG_DATA_HOME counts.
        {"/home/ann", "relative/data", "/home/ann/{}", "~/{}/logs/"},
        {"/home/ann", "", "/home/ann/{}", "~/{}/logs/"},
        {"/home/ann", std::string("/srv/\xff"), "/home/ann/{}", "~/{}/logs/"},
#endif
    };
    auto fill = [](std::string text) {
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, kBelowHome);
        return text;
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const std::string label = "HOME=" + c.home.value_or("(unset)") + " XDG_DATA_HOME=" + c.xdg.value_or("(unset)");
        EXPECT_EQ(user_data_dir().string(), fill(c.expected)) << label;
        EXPECT_EQ(logs_dir_for_display(), fill(c.shown)) << label;
    }
}

// Without a usable HOME the data directory sits in the temporary folder
// every user shares: only a private folder of our own is accepted.
TEST(FallbackDataDir, OnlyAPrivateFolderOfOursIsUsed) {
    TempDir tmp;
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string() + "/");
    const auto dir = tmp.path() / ("quillora-" + std::to_string(::geteuid()));
    ASSERT_EQ(user_data_dir(), dir);

    ASSERT_TRUE(make_data_dir(dir).has_value());
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(make_data_dir(dir).has_value());  // again: still ours

    struct Case {
        const char* name;
        std::function<bool()> spoil;  // false: cannot be arranged here
        std::string message;
    } cases[] = {
        {"another user's", [&] { return ::geteuid() == 0 && ::chown(dir.c_str(), 4321, 4321) == 0; },
         "data folder " + dir.string() + " belongs to another user (uid 4321)"},
        {"writable by others", [&] { return ::chmod(dir.c_str(), 0777) == 0; },
         "data folder " + dir.string() + " is open to other users"},
        {"writable by the group", [&] { return ::chmod(dir.c_str(), 0770) == 0; },
         "data folder " + dir.string() + " is open to other users"},
        {"readable by others", [&] { return ::chmod(dir.c_str(), 0755) == 0; },
         "data folder " + dir.string() + " is open to other users"},
        {"a link to a folder of ours",
         [&] {
             std::filesystem::create_directory(tmp.path() / "elsewhere");
             ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", dir);
             return true;
         },
         "data folder " + dir.string() + " is a link, not a folder"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        if (std::string(c.name).starts_with("a link")) std::filesystem::remove(dir);
        if (!c.spoil()) continue;
        auto made = make_data_dir(dir);
        ASSERT_FALSE(made.has_value()) << c.name;
        EXPECT_EQ(made.error(), c.message) << c.name;
        // Nothing is written into a folder that was refused.
        append_desktop_log("line");
        EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << c.name;
    }
}

// Logs and the vector store's storage are this user's alone; what exists
// already keeps its mode.
TEST(MakeDirs, NewFoldersAndLogsAreForThisUserAlone) {
    TempDir tmp;
    const mode_t old_umask = ::umask(022);
    const auto existing = tmp.path() / "existing";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    ASSERT_TRUE(make_dirs(existing / "new" / "deeper").has_value());
    auto log = log_stdio(existing / "new" / "logs" / "x.log");
    ASSERT_TRUE(log.has_value()) << log.error();
    ::umask(old_umask);
    struct Case {
        std::filesystem::path path;
        mode_t mode;
    } cases[] = {
        {existing, 0755},
        {existing / "new", 0700},
        {existing / "new" / "deeper", 0700},
        {existing / "new" / "logs", 0700},
        {existing / "new" / "logs" / "x.log", 0600},
    };
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
}

TEST(DesktopLog, AppendsLinesAndRecreatesItsFolder) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    const auto log = test::data_dir_in(tmp.path()) / "logs/desktop.log";

    append_desktop_log("first");
    append_desktop_log("two\nlines");
    append_desktop_log("");
    EXPECT_EQ(read_file(log), "first\ntwo\nlines\n\n");

    std::filesystem::remove_all(log.parent_path());
    append_desktop_log("after the folder was deleted");
    EXPECT_EQ(read_file(log), "after the folder was deleted\n");
}

TEST(DesktopLog, UnwritableDataDirectoryLosesLinesSilently) {
    TempDir tmp;
    // A file where the data directory's parent should be: nothing below it
    // can ever be created, whoever runs the test.
    write_file(tmp.path() / "data", "not a folder");
    ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "data").string());
    append_desktop_log("lost");
    EXPECT_EQ(read_file(tmp.path() / "data"), "not a folder");
}

TEST(LogStdio, AFolderThatCannotBeMadeIsNamed) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    auto fd = log_stdio(tmp.path() / "file" / "logs" / "backend.log");
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), (tmp.path() / "file" / "logs").string() + ": " + system_error_text(ENOTDIR));
}

// Never written through a link, never a FIFO (it would stall the service
// writing to it), never a folder: what stands there is moved aside, a fresh
// log made, and the desktop log says so; for the desktop log itself too.
TEST(LogStdio, WhatIsNoRegularFileIsMovedAsideForAFreshLog) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    const auto logs = data_dir_in(home.path()) / "logs";
    std::filesystem::create_directories(logs);
    write_file(home.path() / "victim", "precious\n");
    using Plant = std::function<void(const std::filesystem::path&)>;
    const struct {
        const char* name;
        Plant plant;
    } cases[] = {
        {"link", [&](const auto& at) { std::filesystem::create_symlink(home.path() / "victim", at); }},
        {"fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const auto& at) { std::filesystem::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".log";
        c.plant(logs / name);
        const auto kind = std::filesystem::symlink_status(logs / name).type();
        auto fd = log_stdio(logs / name);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(logs / name)));
        EXPECT_EQ(std::filesystem::symlink_status(logs / (name + ".invalid-1")).type(), kind);
        EXPECT_NE(read_file(logs / "desktop.log")
                      .find(name + " was not a regular file: moved aside to " + name + ".invalid-1\n"),
                  std::string::npos)
            << read_file(logs / "desktop.log");
    }
    EXPECT_EQ(read_file(home.path() / "victim"), "precious\n");

    // The desktop log itself: the line goes into the fresh one, first.
    std::filesystem::rename(logs / "desktop.log", logs / "earlier.log");
    ASSERT_EQ(::mkfifo((logs / "desktop.log").c_str(), 0600), 0);
    append_desktop_log("a line");
    EXPECT_EQ(read_file(logs / "desktop.log"),
              "desktop.log was not a regular file: moved aside to desktop.log.invalid-1\na line\n");
}

TEST(LogStdio, AppendsThroughIndependentDescriptors) {
    TempDir tmp;
    const auto path = tmp.path() / "new" / "child.log";
    {
        auto first = log_stdio(path);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_EQ(::write(first->get(), "run one\n", 8), 8);
    }
    auto out = log_stdio(path);
    auto err = log_stdio(path);
    ASSERT_TRUE(out && err);
    EXPECT_NE(out->get(), err->get());
    // Both land at the current end, never over each other or over old runs.
    ASSERT_EQ(::write(out->get(), "out\n", 4), 4);
    ASSERT_EQ(::write(err->get(), "err\n", 4), 4);
    ASSERT_EQ(::write(out->get(), "out again\n", 10), 10);
    EXPECT_EQ(read_file(path), "run one\nout\nerr\nout again\n");
}

// Started with a bare fork and exec, so only close-on-exec can keep the log
// descriptor out of the child.
TEST(LogStdio, DescriptorIsCloseOnExec) {
    TempDir tmp;
    auto log = log_stdio(tmp.path() / "logs" / "x.log");
    ASSERT_TRUE(log.has_value());
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    ASSERT_GE(leaked, 0);

    // Started by the test, not the spawner, which would close the leak itself.
    test::Child helper(test::ChildSpec{.argv = {test::helper_program().string(), "report"}, .capture_stdout = true});
    ASSERT_TRUE(helper.started());
    const std::string out = helper.read_all();
    helper.wait();

    const auto seen = test::parse_report(out).fds;
    auto has = [&](int fd) { return std::find(seen.begin(), seen.end(), fd) != seen.end(); };
    // The inheritable control descriptor shows the check can see a leak.
    EXPECT_TRUE(has(leaked)) << out;
    EXPECT_FALSE(has(log->get())) << out;
    ::close(leaked);
}

// The sizes are the callers' to choose; small ones keep the files small.
TEST(LogBounds, AtStartALogPastItsBoundIsMovedToDotOne) {
    TempDir tmp;
    const auto& logs = tmp.path();
    const std::string big(200, 'b'), small(100, 's');
    write_file(logs / "backend.log", big);
    write_file(logs / "backend.log.1", "an older run\n");
    write_file(logs / "qdrant.log", small);  // at the bound: stays
    write_file(logs / "notes.txt", big);     // not a log
    ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0);
    std::filesystem::create_directory(logs / "folder.log");
    write_file(logs / "stuck.log", big);
    std::filesystem::create_directories(logs / "stuck.log.1" / "inside");

    auto lines = rotate_large_logs(logs, 100);
    std::ranges::sort(lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "backend.log had grown to 0 MiB: moved to backend.log.1, a fresh one begins");
    EXPECT_EQ(lines[1].rfind("stuck.log had grown to 0 MiB and could not be moved to stuck.log.1: ", 0), 0u)
        << lines[1];
    EXPECT_FALSE(std::filesystem::exists(logs / "backend.log"));
    EXPECT_EQ(read_file(logs / "backend.log.1"), big);
    EXPECT_EQ(read_file(logs / "qdrant.log"), small);
    EXPECT_FALSE(std::filesystem::exists(logs / "qdrant.log.1"));
    EXPECT_EQ(read_file(logs / "notes.txt"), big);
    EXPECT_EQ(read_file(logs / "stuck.log"), big);
    EXPECT_EQ(std::filesystem::symlink_status(logs / "pipe.log").type(), std::filesystem::file_type::fifo);
    EXPECT_TRUE(std::filesystem::is_directory(logs / "folder.log"));
    EXPECT_TRUE(rotate_large_logs(logs / "missing", 100).empty());
}

// The service's own descriptors append; the cut goes through a second one.
TEST(LogBounds, ACutKeepsTheEndFromALineStartAndTheServiceWritesOn) {
    TempDir tmp;
    const auto path = tmp.path() / "service.log";
    auto service = log_stdio(path);
    ASSERT_TRUE(service.has_value()) << service.error();
    auto cutter = open_log_for_cutting(path, service->get());
    ASSERT_TRUE(cutter.has_value()) << cutter.error();
    std::string all;
    for (int n = 0; n < 100; ++n) all += "line " + std::to_string(1000 + n) + "\n";  // 10 bytes each
    ASSERT_TRUE(write_all(service->get(), all));

    // At or below the bound: nothing happens.
    EXPECT_EQ(cut_back_log(cutter->get(), 1000, 95), 0u);
    EXPECT_EQ(read_file(path), all);
    // Above it: the last 95 bytes begin mid-line, so the last 9 lines stay.
    auto dropped = cut_back_log(cutter->get(), 999, 95);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_EQ(*dropped, 910u);
    EXPECT_EQ(read_file(path), all.substr(910));
    ASSERT_TRUE(write_all(service->get(), "after the cut\n"));
    EXPECT_EQ(read_file(path), all.substr(910) + "after the cut\n");

    // A log replaced since the service's descriptor was opened is not the one to cut.
    std::filesystem::rename(path, tmp.path() / "moved.log");
    write_file(path, "someone else's\n");
    auto other = open_log_for_cutting(path, service->get());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), path.string() + ": no longer the file the service writes to");
}

}  // namespace
}  // namespace quillora
