#include "probes/parsers.hpp"

#include "base/text.hpp"

namespace quillora {

namespace {
constexpr std::string_view kMarker = "\"desktop\"";
}

std::optional<std::uint32_t> parse_instance_pid(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::string_view text = trim_white_space(bytes);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Lenient decoding never swallows an ASCII byte into a broken sequence, and
// valid multi-byte sequences hold none, so the marker can be sought in the
// bytes themselves.
bool DesktopMarkerScan::feed(std::string_view bytes) {
    if (found_) return true;
    carry_.append(bytes);
    found_ = carry_.find(kMarker) != std::string::npos;
    if (carry_.size() >= kMarker.size()) carry_.erase(0, carry_.size() - (kMarker.size() - 1));
    return found_;
}

bool has_desktop_marker(std::string_view body) { return body.find(kMarker) != std::string_view::npos; }

}  // namespace quillora
