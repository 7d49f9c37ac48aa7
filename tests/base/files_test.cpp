#include "base/files.hpp"
#include "base/error.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/support.hpp"

namespace quillora {
namespace {

using test::TempDir;
using test::write_file;

TEST(SystemErrorText, DescriptionThenNumber) {
    for (int code : {EACCES, ENOENT, ELOOP})
        EXPECT_EQ(system_error_text(code),
                  std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// What the user or another program may have put where the shell reads.
TEST(ReadSmallFile, RegularFilesOnlyAndBounded) {
    TempDir dir;
    const auto path = dir.path() / "config.yaml";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::expected<std::string, int> result;
    } cases[] = {
        {"small file", [&] { write_file(path, "locale: zh-CN\n"); }, "locale: zh-CN\n"},
        {"at the limit", [&] { write_file(path, std::string(64, 'x')); }, std::string(64, 'x')},
        {"past the limit", [&] { write_file(path, std::string(65, 'x')); }, std::unexpected(EFBIG)},
        {"link to a file",
         [&] {
             write_file(dir.path() / "target", "locale: zh-CN\n");
             std::filesystem::create_symlink(dir.path() / "target", path);
         },
         std::unexpected(ELOOP)},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::unexpected(EINVAL)},
        {"folder", [&] { std::filesystem::create_directory(path); }, std::unexpected(EINVAL)},
        {"missing", [] {}, std::unexpected(ENOENT)},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        c.make();
        EXPECT_EQ(read_small_file(path, 64), c.result) << c.name;
    }
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
    TempDir tmp;
    const auto deep = tmp.path() / "a b" / "c" / "d";
    ASSERT_TRUE(make_dirs(deep).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(make_dirs(deep).has_value());

    write_file(tmp.path() / "file", "x");
    EXPECT_EQ(make_dirs(tmp.path() / "file").error(), system_error_text(EEXIST));
    EXPECT_EQ(make_dirs(tmp.path() / "file" / "sub" / "deeper").error(), system_error_text(ENOTDIR));
}

// A folder only this user may enter, whatever was there before.
TEST(MakePrivateDir, MadeOrNarrowedToThisUserAlone) {
    TempDir tmp;
    const auto at = [&](const char* name) { return tmp.path() / name; };
    std::filesystem::create_directories(at("open"));
    std::filesystem::permissions(at("open"), std::filesystem::perms(0755));
    std::filesystem::create_directories(at("private"));
    std::filesystem::permissions(at("private"), std::filesystem::perms(0700));
    std::filesystem::create_directory_symlink(at("open"), at("link"));
    write_file(at("file"), "x");
    struct Case {
        const char* name;
        std::expected<bool, std::string> outcome;
    };
    const Case cases[] = {
        {"missing/deeper", false},
        {"open", true},
        {"private", false},
        {"link", std::unexpected(at("link").string() + " is a link, not a folder")},
        {"file", std::unexpected(at("file").string() + ": " + system_error_text(EEXIST))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_private_dir(at(c.name)), c.outcome);
        if (!c.outcome) continue;
        struct stat st {};
        ASSERT_EQ(::lstat(at(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The link's target was left as it was found (narrowed above, as "open").
    EXPECT_EQ(make_private_dir(at("open")), false);
}

}  // namespace
}  // namespace quillora
