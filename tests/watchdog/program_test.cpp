// The watchdog program's reading of the pids the shell names to it. The
// program itself runs in the services suite, beside the shell's side of it.
#include "watchdog/program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora {
namespace {

TEST(PidLines, TakesOnlyWholeDecimalIdsAboveOne) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<pid_t> pids;
    } cases[] = {
        {{"42\n"}, {42}},
        {{"4", "2\n7", "\n"}, {42, 7}},
        {{"0\n1\n-5\n+5\n 5\n5 \n\n0x10\n"}, {}},
        {{"2147483647\n2147483648\n99999999999\n"}, {2147483647}},
        // An overlong line is dropped whole, even when its tail looks valid.
        {{std::string(40, '1') + "7\n12\n"}, {12}},
        {{"12"}, {}},  // no line feed yet
    };
    for (const auto& c : cases) {
        watchdog::PidLines lines;
        std::vector<pid_t> got;
        for (const auto& piece : c.pieces)
            for (pid_t pid : lines.feed(piece)) got.push_back(pid);
        EXPECT_EQ(got, c.pids) << c.pieces.front();
    }
}

}  // namespace
}  // namespace quillora
