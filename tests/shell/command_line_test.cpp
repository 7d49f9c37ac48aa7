/*
 * Checks that shell::command_line_answer returns text only when the arguments include exactly
 * "--help" or "--version", at any position, and returns nothing for all other input, so the
 * program starts. When both flags are given, in either order, the usage text is returned. HOME and
 * XDG_DATA_HOME are pinned so that the logs folder named in the help text is predictable.
 */
#include "shell/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/support.hpp"

namespace quillora::test {
namespace {

TEST(CommandLine, AnswersHelpAndVersionAndLeavesEverythingElseAlone) {
    ScopedEnv home("HOME", "/home/ann");
    // With XDG_DATA_HOME unset, the logs folder sits under HOME, and the help text writes it with
    // a leading "~".
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    struct Case {
        std::vector<std::string_view> args;
        // A non-empty value is checked only as a prefix of the answer, because the help text
        // continues past its usage line.
        std::string_view starts;  // empty: no answer, the program starts
    };
    const Case cases[] = {
        {{}, ""},
        {{"-psn_0_12345"}, ""},                 // Finder's process serial number
        {{"/home/ann/notes.txt", "-v"}, ""},    // a desktop's file argument
        {{"--versions", "-help", "help"}, ""},  // near misses are ignored too
        {{"--version"}, "quillora-desktop 1.4.0\n"},
        {{"x", "--version"}, "quillora-desktop 1.4.0\n"},
        {{"--help"}, "Usage: quillora-desktop [--help | --version]\n"},
        {{"--version", "--help"}, "Usage: quillora-desktop [--help | --version]\n"},
    };
    for (const auto& c : cases) {
        auto answer = shell::command_line_answer(c.args);
        std::string shown;
        // Joins the arguments for failure messages, so the empty case shows as "".
        for (auto a : c.args) shown += std::string(a) + " ";
        if (c.starts.empty()) {
            EXPECT_FALSE(answer.has_value()) << shown;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << shown;
        EXPECT_TRUE(answer->starts_with(c.starts)) << shown << "\n" << *answer;
    }
    // The version answer is exactly one line, while the help text also names the logs folder.
    EXPECT_EQ(*shell::command_line_answer(std::vector<std::string_view>{"--version"}), "quillora-desktop 1.4.0\n");
    EXPECT_NE(shell::command_line_answer(std::vector<std::string_view>{"--help"})
                  ->find("\nLogs: ~/.local/share/Quillora/logs/\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quillora::test
