#pragma once
// Readers of bytes that come from outside the shell (instance.pid, a health
// answer). Pure functions: no I/O, nothing beyond the standard library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// UTF-8, trimmed of Unicode white space, optional '+', ASCII digits, fits in 32 bits.
std::optional<std::uint32_t> parse_instance_pid(std::string_view bytes);

// Watches a body as it arrives for the nine characters "desktop" (quotes
// included), keeping only the few bytes a marker split across two pieces needs.
class DesktopMarkerScan {
public:
    // True once the marker has been seen in everything fed so far.
    bool feed(std::string_view bytes);
    bool found() const { return found_; }

private:
    std::string carry_;
    bool found_ = false;
};

// True when the body, decoded leniently as UTF-8, holds the nine characters "desktop".
bool has_desktop_marker(std::string_view body);

}  // namespace quillora
