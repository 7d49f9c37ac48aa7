#pragma once
// The user's settings file (config.yaml) as the shell reads it. Pure: no
// I/O, nothing beyond the standard library.
#include <string_view>

namespace quillora::shell {

// True when some "locale:" line of config.yaml's text selects zh-CN. A
// leading byte-order mark is skipped and a value ends at a " #" comment.
bool config_selects_chinese(std::string_view text);

}  // namespace quillora::shell
