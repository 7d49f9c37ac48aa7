#pragma once
// UTF-8 as the shell reads it: strict validation, lenient decoding (the way
// browsers show broken text), and trimming of Unicode white space.
#include <string>
#include <string_view>

namespace quillora {

// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes, turning each maximal invalid subpart into one U+FFFD.
std::u32string decode_utf8_lenient(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Strips white space characters from both ends; bytes that are not valid
// UTF-8 are never white space, so nothing of them is lost.
std::string_view trim_white_space(std::string_view utf8);

inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

}  // namespace quillora
