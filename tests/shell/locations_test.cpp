#include "shell/locations.hpp"

#include <gtest/gtest.h>

namespace quillora::test {
namespace {

TEST(BackendAddress, SecondsSince1970AndOneBefore) {
    using namespace std::chrono;
    EXPECT_EQ(shell::backend_address(18910, system_clock::time_point(seconds(1797000000))),
              "http://127.0.0.1:18910/?v=1797000000");
    EXPECT_EQ(shell::backend_address(18911, system_clock::time_point(milliseconds(1500))),
              "http://127.0.0.1:18911/?v=1");
    EXPECT_EQ(shell::backend_address(18912, system_clock::time_point(seconds(-5))), "http://127.0.0.1:18912/?v=1");
    EXPECT_EQ(shell::backend_address(18913, system_clock::time_point(milliseconds(-1))), "http://127.0.0.1:18913/?v=1");
}

}  // namespace
}  // namespace quillora::test
