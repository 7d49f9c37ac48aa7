// The core's address rules, which every backend applies.
#include <gtest/gtest.h>

#include "platform/core.hpp"

namespace quillora::platform {
namespace {

TEST(Navigation, OnlyTopLevelFileNavigationsAreRefused) {
    EXPECT_FALSE(navigation_allowed("file:///etc/passwd", true));
    EXPECT_FALSE(navigation_allowed("FILE:///x", true));
    EXPECT_TRUE(navigation_allowed("file:///x", false));
    EXPECT_TRUE(navigation_allowed("http://127.0.0.1:8000/", true));
    EXPECT_TRUE(navigation_allowed("quillora://app/index.html", true));
}

}  // namespace
}  // namespace quillora::platform
