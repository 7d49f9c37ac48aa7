#include "shell/file_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quillora::test {
namespace {

// The line the log gets once the limit has been raised.
std::optional<std::string> raised() {
    shell::raise_open_file_limit();
    return shell::open_file_limit_line();
}

TEST(OpenFileLimit, RaisedTowardsTenThousandAndLogged) {
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft, hard;
        std::string line;
    } cases[] = {
        {256, 4096, "nofile soft=4096 hard=4096"},   // hard below 10240: the hard limit
        {256, saved.rlim_max, ""},                   // filled in below
        {4096, 4096, "nofile soft=4096 hard=4096"},  // already there: unchanged
    };
    cases[1].line = "nofile soft=" + std::to_string(std::min<rlim_t>(saved.rlim_max, 10240)) +
                    " hard=" + std::to_string(saved.rlim_max);
    for (const auto& c : cases) {
        if (c.hard > saved.rlim_max) continue;
        struct rlimit set {
            c.soft, saved.rlim_max
        };
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &set), 0);
        if (c.hard != saved.rlim_max) {
            // Lowering the hard limit cannot be undone without privilege: do it in a child.
            pid_t pid = ::fork();
            if (pid == 0) {
                struct rlimit low {
                    c.soft, c.hard
                };
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
                ::_exit(raised() == c.line ? 0 : 1);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.line;
        } else {
            EXPECT_EQ(raised(), c.line);
        }
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace quillora::test
