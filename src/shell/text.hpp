#pragma once
// Trimming as the settings scan and the log reader need it: white space is
// Unicode's (ASCII plus the White_Space characters beyond it), matched on
// the UTF-8 bytes so that invalid input never throws anything away.
#include <string_view>

namespace quillora::shell {

std::string_view trim_white_space(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace quillora::shell
