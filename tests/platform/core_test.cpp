// The core's address rules, which every backend applies.
#include <gtest/gtest.h>

#include <vector>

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

// Ctrl+Q and Ctrl+W by the key's place: a Latin layout's own letter (so
// AZERTY's A key, where US has Q, means A), else the same key in the user's
// other layouts, else the US keyboard's letter at that place.
TEST(ShortcutLetter, ByTheKeysPlaceInEveryLayout) {
    constexpr std::uint32_t kCyrillicShortI = 0x6ca, kCyrillicTse = 0x6c3, kGreekFinalSmallSigma = 0x7f2;
    const struct {
        const char* name;
        std::uint32_t keysym;
        std::vector<std::uint32_t> layouts;
        std::uint32_t keycode;
        char letter;
    } cases[] = {
        {"US", 'q', {'q'}, 24, 'q'},
        {"US with Shift", 'Q', {'q'}, 24, 'q'},
        {"AZERTY's Q place", 'a', {'a'}, 24, 'a'},
        {"Russian after US", kCyrillicShortI, {'q', kCyrillicShortI}, 24, 'q'},
        {"Russian before US", kCyrillicTse, {kCyrillicTse, 'w'}, 25, 'w'},
        {"Russian alone", kCyrillicShortI, {kCyrillicShortI}, 24, 'q'},
        {"Russian alone, W", kCyrillicTse, {kCyrillicTse}, 25, 'w'},
        {"Greek alone", kGreekFinalSmallSigma, {kGreekFinalSmallSigma}, 25, 'w'},
        {"last letter row", 0x6d8, {}, 58, 'm'},
        {"a digit", '1', {'1'}, 10, 0},
        {"past the rows", 0x6c0, {0x6c0}, 47, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcut_letter(c.keysym, c.layouts, c.keycode), c.letter) << c.name;
}

}  // namespace
}  // namespace quillora::platform
