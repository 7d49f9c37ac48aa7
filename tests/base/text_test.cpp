#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillora {
namespace {

TEST(Text, TrimStripsUnicodeWhiteSpaceAndKeepsEverythingElse) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"  x  ", "x"},
        {"\t\r\n\v\fx\r\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},      // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // LINE and PARAGRAPH SEPARATOR
        {"\xC2\x85x\xC2\x85", "x"},          // NEXT LINE
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZERO WIDTH SPACE is not white space
        {"x \xFF", "x \xFF"},                // an invalid byte at the end stays, and so does what precedes it
        {"\xA0 x", "\xA0 x"},                // a lone continuation byte is not NO-BREAK SPACE
        {"x\xE3\x80", "x\xE3\x80"},          // a truncated IDEOGRAPHIC SPACE stays
        {" \xE4\xB8\xAD ", "\xE4\xB8\xAD"},  // 中
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, LenientDecodingReplacesEachBrokenPartOnce) {
    EXPECT_EQ(decode_utf8_lenient("a\xFF\x62"), U"a\uFFFDb");
    EXPECT_EQ(decode_utf8_lenient("\xE4\xB8"), U"\uFFFD");  // truncated: one replacement
    // Resumes at the byte that broke the character ("A").
    EXPECT_EQ(decode_utf8_lenient("\xE4\xB8\x41"), U"\uFFFDA");
    EXPECT_EQ(decode_utf8_lenient("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(decode_utf8_lenient("\"desktop\""), U"\"desktop\"");
}

TEST(Utf8, RejectsWhatIsNotStrictUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},           // é
        {"\xef\xbf\xbf", true},       // U+FFFF
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xf0\x80\x80\xaf", false},  // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xc3", false},              // truncated
        {"\xe2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
        {"a\xc3(", false},            // bad continuation
    };
    for (const auto& c : cases) {
        std::string shown;
        for (unsigned char ch : c.bytes) shown += std::to_string(ch) + " ";
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << shown;
    }
}

}  // namespace
}  // namespace quillora
