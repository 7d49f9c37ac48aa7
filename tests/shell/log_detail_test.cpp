// A service's log as the boot quotes it when the service did not come up or ended.
#include "shell/log_detail.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/support.hpp"

namespace quillora::test {
namespace {

TEST(ChildLogDetail, LastNonBlankLineFromTheEnd) {
    TempDir dir;
    const auto log = dir.path() / "qdrant.log";
    const std::string big(200 * 1024, 'x');  // several read blocks
    struct Case {
        const char* name;
        std::string bytes;
        std::string detail;
    } cases[] = {
        {"plain", "one\ntwo\n", "two"},
        {"no final line feed", "one\ntwo", "two"},
        {"blank lines after", "one\n  reason here \r\n\n \t\n\xE3\x80\x80\n", "  reason here "},
        {"only blank", "\n \n\r\n", "see logs/qdrant.log"},
        {"empty", "", "see logs/qdrant.log"},
        {"invalid UTF-8 line", "ok\nbad \xff\n", "see logs/qdrant.log"},
        {"large, reason at the end", big + "\nfinal words\n\n", "final words"},
        {"large line, cut to its end", "first\n" + big + "\n\n", "[…]" + big.substr(0, 4096)},
        {"cut lands mid-character", "\xE4\xB8\xAD" + std::string(4095, 'y') + "\n", "[…]" + std::string(4095, 'y')},
        {"large, only a first line", "first line\n" + std::string(150 * 1024, '\n'), "first line"},
    };
    for (const auto& c : cases) {
        write_file(log, c.bytes);
        EXPECT_EQ(shell::child_log_detail(log), c.detail) << c.name;
    }
    EXPECT_EQ(shell::child_log_detail(dir.path() / "missing.log"), "see logs/missing.log");
    std::filesystem::create_directory(dir.path() / "backend.log");
    EXPECT_EQ(shell::child_log_detail(dir.path() / "backend.log"), "see logs/backend.log");
    // Nobody writes to it: opening it must not wait for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "sysaudio.log").c_str(), 0600), 0);
    EXPECT_EQ(shell::child_log_detail(dir.path() / "sysaudio.log"), "see logs/sysaudio.log");
}

// A progress bar redrawn with CR for 64 MiB, or as many blank lines: the
// detail comes from the log's last MiB at most and is a few KiB long.
TEST(ChildLogDetail, HugeLastLineIsCutAndBlankFloodGivesUp) {
    TempDir dir;
    const auto log = dir.path() / "qdrant.log";
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    auto write_repeated = [&](const std::string& head, const std::string& unit) {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out << head;
        std::string chunk;
        while (chunk.size() < 1024 * 1024) chunk += unit;
        for (std::size_t written = 0; written < kSize; written += chunk.size()) out << chunk;
    };
    write_repeated("reason before\n", "\r[=====>    ] 42%");
    const std::string detail = shell::child_log_detail(log);
    EXPECT_TRUE(detail.starts_with("[…]")) << detail.substr(0, 80);
    EXPECT_LE(detail.size(), 4096u + std::string_view("[…]").size());
    EXPECT_TRUE(detail.ends_with("\r[=====>    ] 42%"));

    write_repeated("reason before\n", "\n");
    EXPECT_EQ(shell::child_log_detail(log), "see logs/qdrant.log");
}

}  // namespace
}  // namespace quillora::test
