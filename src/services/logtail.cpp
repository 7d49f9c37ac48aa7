#include "services/logtail.hpp"

#include "base/text.hpp"

namespace quillora {

std::optional<std::string> last_log_line(std::string_view window, bool whole) {
    std::size_t line_end = window.size();
    for (;;) {
        const std::size_t nl = line_end == 0 ? std::string_view::npos : window.rfind('\n', line_end - 1);
        const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = window.substr(line_start, line_end - line_start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank(line)) {
            const bool runs_past_window = nl == std::string_view::npos && !whole;
            if (!runs_past_window && line.size() <= kLogLineShown)
                return is_valid_utf8(line) ? std::optional<std::string>(line) : std::nullopt;
            // Keep the end: a progress line redrawn with CR shows its latest state there.
            std::string_view kept = line.size() > kLogLineShown ? line.substr(line.size() - kLogLineShown) : line;
            // The cut may fall inside a character: start at the next one.
            std::size_t skip = 0;
            while (skip < 3 && skip < kept.size() && (static_cast<unsigned char>(kept[skip]) & 0xC0) == 0x80) ++skip;
            kept.remove_prefix(skip);
            if (!is_valid_utf8(kept)) return std::nullopt;
            return std::string(kLogLineCut) + std::string(kept);
        }
        if (nl == std::string_view::npos) return std::nullopt;
        line_end = nl;
    }
}

}  // namespace quillora
