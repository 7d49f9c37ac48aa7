// Where the GTK backend's web engine keeps its cache.
#include <gtest/gtest.h>

#include "platform/gtk/cache_dir.hpp"

namespace quillora::platform::gtk {
namespace {

TEST(FreedesktopCacheDir, TakesTheFirstUsableOfXdgCacheHomeHomeAndTheDataDirectory) {
    struct Case {
        const char* xdg_cache_home;
        const char* home;
        const char* data;
        const char* expected;
    };
    const Case cases[] = {
        {"/c", "/h", "/d", "/c/Quillora"},
        {nullptr, "/h", "/d", "/h/.cache/Quillora"},
        {"", "/h", "/d", "/h/.cache/Quillora"},
        {"relative", "/h", "/d", "/h/.cache/Quillora"},
        {"/c\xff", "/h", "/d", "/h/.cache/Quillora"},
        {nullptr, "/h\xff", "/tmp/quillora-1000", "/tmp/quillora-1000/cache"},
        {nullptr, nullptr, "/d", "/d/cache"},
        {nullptr, "", "/d", "/d/cache"},
        {nullptr, nullptr, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freedesktop_cache_dir(c.xdg_cache_home, c.home, c.data).string(), c.expected)
            << (c.xdg_cache_home ? c.xdg_cache_home : "(unset)") << " | " << (c.home ? c.home : "(unset)");
}

}  // namespace
}  // namespace quillora::platform::gtk
