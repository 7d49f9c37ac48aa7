#pragma once
// The last line of a log worth showing. Pure: no I/O, nothing beyond the
// standard library.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The most a shown log line keeps; a longer one is cut at its start.
inline constexpr std::size_t kLogLineShown = 4096;
// Marks a line that was cut.
inline constexpr std::string_view kLogLineCut = "[…]";

// The last line of `window` (the final bytes of a log; `whole` when it starts
// at the beginning of the file) that is not blank, without its CR: unchanged
// when short and valid UTF-8, its last kLogLineShown bytes or so behind
// kLogLineCut when longer (or when it runs past the start of a partial
// window). Nothing when every line is blank or the line is not UTF-8.
// Each byte of the window is looked at a bounded number of times.
std::optional<std::string> last_log_line(std::string_view window, bool whole);

}  // namespace quillora
