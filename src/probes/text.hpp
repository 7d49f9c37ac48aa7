#pragma once
// Text helpers private to the probes module.
#include <string>
#include <string_view>

namespace quillora::probes_detail {

// Decodes UTF-8, turning each maximal invalid subpart into one U+FFFD, the
// way browsers and most libraries do, so results match what a user would see.
std::u32string decode_utf8_lenient(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace quillora::probes_detail
