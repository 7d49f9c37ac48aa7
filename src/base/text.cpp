/*
 * Decodes UTF-8 one character at a time through decode_at, which reports the code point, how many
 * bytes it took and whether they were valid. Validation, lenient decoding and trimming all step
 * through the bytes by that length. Every step consumes at least one byte, so each of their loops
 * ends. White space is a fixed table of code points.
 */
#include "base/text.hpp"

namespace quillora {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed
    bool valid;
};

// One character at i. An invalid sequence is reported as far as its maximal
// subpart reaches, so decoding resumes at the byte that broke it.
Decoded decode_at(std::string_view bytes, std::size_t i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) return {b, 1, true};
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    // Lead bytes C0, C1 and F5 to FF, and bare continuation bytes, fall to the last branch and
    // count as one invalid byte.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return {U'\uFFFD', 1, false};
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[j]);
        if (c < lo || c > hi) break;
        // For E2 82 AC, cp starts at 0x02, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        // Only the first continuation byte has a narrowed range; the rest may be anything from 80
        // to BF.
        lo = 0x80;
        hi = 0xBF;
        ++j;
        ++got;
    }
    // For E2 82 41, one continuation byte is taken, so two bytes become one U+FFFD and 41 is
    // decoded next.
    if (got != need) return {U'\uFFFD', j - i, false};
    return {cp, j - i, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::u32string decode_utf8_lenient(std::string_view bytes) {
    std::u32string out;
    // There are never more characters than bytes, so this is an upper bound.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decode_at(bytes, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
    for (;;) {
        if (utf8.empty()) return utf8;
        auto d = decode_at(utf8, 0);
        if (!d.valid || !is_unicode_white_space(d.code_point)) break;
        utf8.remove_prefix(d.length);
    }
    for (;;) {
        if (utf8.empty()) return utf8;
        // The last character starts at most three continuation bytes back.
        std::size_t start = utf8.size() - 1;
        // Stops at a non-continuation byte, or four bytes from the end, where the last lead byte
        // must be.
        while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode_at(utf8, start);
        // The decoded character must end at the last byte. Stray bytes, such as a lone trailing 80
        // after an a, stop the trim with nothing removed.
        if (!d.valid || start + d.length != utf8.size() || !is_unicode_white_space(d.code_point)) break;
        utf8.remove_suffix(d.length);
    }
    return utf8;
}

}  // namespace quillora
