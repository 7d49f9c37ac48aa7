/*
 * Checks the file helpers against real files in a temporary folder. The helpers under test are
 * system_error_text, read_small_file, make_dirs, open_private_dir and open_regular_file. The table
 * tests lay out links, FIFOs, folders and files with set modes at one path. They then compare each
 * helper's result or error text case by case.
 */
#include "base/files.hpp"
#include "base/error.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "support/support.hpp"

namespace quillora {
namespace {

using test::TempDir;
using test::write_file;

TEST(SystemErrorText, DescriptionThenNumber) {
    // The expected text is built from strerror, so it holds whatever the C library's wording is.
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
        // Either the file's bytes or the errno the reader gives.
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
        // Every case reuses one path, and an earlier case leaves a file, link, FIFO or folder
        // there.
        std::filesystem::remove_all(path);
        // A failed ASSERT inside make returns only from the lambda, and the read is still checked.
        c.make();
        // With a limit of 64, 64 bytes are read whole and 65 give EFBIG, so the limit is
        // inclusive.
        EXPECT_EQ(read_small_file(path, 64), c.result) << c.name;
    }
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
    TempDir tmp;
    // A space and three missing levels: every parent has to be made.
    const auto deep = tmp.path() / "a b" / "c" / "d";
    ASSERT_TRUE(make_dirs(deep).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // A second call on the folder it just made succeeds.
    EXPECT_TRUE(make_dirs(deep).has_value());

    write_file(tmp.path() / "file", "x");
    // The error text is exactly system_error_text of the errno, with no path in it.
    EXPECT_EQ(make_dirs(tmp.path() / "file").error(), system_error_text(EEXIST));
    EXPECT_EQ(make_dirs(tmp.path() / "file" / "sub" / "deeper").error(), system_error_text(ENOTDIR));
}

// Each strictness accepts exactly the folders it promises, made or narrowed
// as asked, and never through a link.
TEST(OpenPrivateDir, AcceptsOnlyWhatItsStrictnessAllows) {
    TempDir tmp;
    const auto at = [&](const char* name) { return tmp.path() / name; };
    // Laid out afresh for every case: narrowing changes what is there.
    const auto lay_out = [&] {
        // Narrowing and made folders from the previous case would otherwise change what the next
        // case finds.
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) std::filesystem::remove_all(entry);
        // 0755 is readable by others, 0775 also writable by the group, and 0700 private.
        for (auto [name, mode] : {std::pair{"open", 0755}, {"writable", 0775}, {"private", 0700}}) {
            std::filesystem::create_directory(at(name));
            ASSERT_EQ(::chmod(at(name).c_str(), static_cast<mode_t>(mode)), 0);
        }
        std::filesystem::create_directory_symlink(at("private"), at("link"));
        write_file(at("file"), "x");
    };
    struct Case {
        const char* name;
        Privacy privacy;
        Create create;
        // True when the mode had to be changed.
        std::expected<bool, std::string> narrowed;  // or the error, "{}" standing for the path
        mode_t mode_after = 0;                      // checked when not 0
    };
    // "open" (0755) is narrowed to 0700 under Narrowed. It is refused under Closed and left at
    // 0755. Unwritable accepts it. "writable" (0775) fails Unwritable yet passes Owned. Missing
    // folders are made only with parents.
    const Case cases[] = {
        {"missing/deeper", Privacy::Narrowed, Create::WithParents, false, 0700},
        {"missing/deeper", Privacy::Closed, Create::Folder, std::unexpected("{}: " + system_error_text(ENOENT))},
        {"missing", Privacy::Owned, Create::No, std::unexpected("{}: " + system_error_text(ENOENT))},
        {"open", Privacy::Narrowed, Create::No, true, 0700},
        {"open", Privacy::Closed, Create::Folder, std::unexpected("{} is open to other users"), 0755},
        {"open", Privacy::Unwritable, Create::No, false},
        {"writable", Privacy::Unwritable, Create::No, std::unexpected("{} is writable by other users")},
        {"writable", Privacy::Owned, Create::No, false},
        {"private", Privacy::Closed, Create::Folder, false, 0700},
        {"link", Privacy::Owned, Create::No, std::unexpected("{} is a link, not a folder")},
        {"link", Privacy::Narrowed, Create::WithParents, std::unexpected("{} is a link, not a folder")},
        {"file", Privacy::Owned, Create::No, std::unexpected("{} is not a folder")},
        {"file", Privacy::Narrowed, Create::WithParents, std::unexpected("{}: " + system_error_text(EEXIST))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at strictness " + std::to_string(static_cast<int>(c.privacy)));
        lay_out();
        auto opened = open_private_dir(at(c.name), c.privacy, c.create);
        if (!c.narrowed) {
            std::string message = c.narrowed.error();
            // Only the first "{}" is replaced, by the full path of the case.
            message.replace(message.find("{}"), 2, at(c.name).string());
            // An unexpected success compares as "opened", so the failure shows it.
            EXPECT_EQ(opened ? std::string("opened") : opened.error(), message);
        } else {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_TRUE(opened->fd);
            EXPECT_EQ(opened->narrowed, *c.narrowed);
        }
        if (c.mode_after != 0) {
            struct stat st {};
            // lstat reads the entry itself, not what it may point to.
            ASSERT_EQ(::lstat(at(c.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.mode_after);
        }
    }
    // A link is refused, and what it points to is left as it was.
    lay_out();
    // The target is opened up first, so narrowing through the link would show as 0700.
    ASSERT_EQ(::chmod(at("private").c_str(), 0755), 0);
    EXPECT_FALSE(open_private_dir(at("link"), Privacy::Narrowed));
    struct stat st {};
    ASSERT_EQ(::stat(at("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The reader above covers the refusals for reading; writers (the logs)
// create, append and never wait on a FIFO with no reader.
TEST(OpenRegularFile, WritersAndFollowedLinks) {
    TempDir tmp;
    const auto at = [&](const char* name) { return tmp.path() / name; };
    write_file(at("file"), "x");
    // No process opens the FIFO for reading, so a writer has no reader.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(at("file"), at("link"));
    std::filesystem::create_directory(at("folder"));
    struct Case {
        const char* name;
        int flags;
        FinalLink link;
        int error;  // 0: opened
    } cases[] = {
        {"file", O_RDONLY, FinalLink::Refuse, 0},
        {"link", O_RDONLY, FinalLink::Follow, 0},
        {"link", O_WRONLY | O_APPEND, FinalLink::Refuse, ELOOP},
        {"made", O_WRONLY | O_CREAT | O_APPEND, FinalLink::Refuse, 0},
        {"file", O_WRONLY | O_CREAT | O_EXCL, FinalLink::Refuse, EEXIST},
        {"fifo", O_WRONLY | O_APPEND, FinalLink::Refuse, ENXIO},  // no reader: at once, not a hang
        {"folder", O_RDONLY, FinalLink::Refuse, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags never include O_CLOEXEC, so the check below shows open_regular_file adds it
        // itself.
        auto fd = open_regular_file(at(c.name), c.flags, c.link);
        EXPECT_EQ(fd ? 0 : fd.error(), c.error);
        if (fd) {
            EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
}

}  // namespace
}  // namespace quillora
