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

// What a page may hand to the desktop's own programs: web addresses with a
// host after "//", and mail addresses with someone after "mailto:", in any
// letter case; nothing else, and nothing empty.
TEST(OpensOutside, WebAndMailAddressesWithSomethingAfterTheScheme) {
    const struct {
        const char* uri;
        bool opens;
    } cases[] = {
        {"https://example.com/", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"http://", false},
        {"https://", false},
        {"http:", false},
        {"http:example.com", false},
        {"mailto:", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opens_outside(c.uri), c.opens) << c.uri;
}

// The origin a page's address is compared by: what a web engine reports,
// whatever the letter case or the default port; nothing for addresses with
// no host, and a user name before the host is part of what must match.
TEST(AddressOrigin, SchemeAndHostInLowerCaseWithoutTheDefaultPort) {
    const struct {
        const char* uri;
        const char* origin;
    } cases[] = {
        {"http://127.0.0.1:18910/", "http://127.0.0.1:18910"},
        {"HTTP://LocalHost:18910/a?b#c", "http://localhost:18910"},
        {"http://127.0.0.1:18910?x", "http://127.0.0.1:18910"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:80/", "https://example.com:80"},
        {"http://127.0.0.1:18910@example.com/", "http://127.0.0.1:18910@example.com"},
        {"quillora://app/index.html", "quillora://app"},
        {"mailto:someone@example.com", ""},
        {"about:blank", ""},
        {"data:text/html,x", ""},
        {"http://", ""},
        {"://x", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(address_origin(c.uri), c.origin) << c.uri;
}

}  // namespace
}  // namespace quillora::platform
