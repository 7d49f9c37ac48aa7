#pragma once
// Where the main window was, how large, and whether maximized: kept in the
// data directory when the window goes away, put back on the next launch.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace quillora::shell {

struct WindowPlacement {
    platform::WindowFrame frame;  // the one it returns to when maximized
    bool maximized = false;
    bool operator==(const WindowPlacement&) const = default;
};

// The file in the data directory, and the most of it ever read: the few
// lines format_window_state writes take well under a hundred bytes.
inline constexpr std::string_view kWindowStateFile = "window-state";
inline constexpr std::size_t kWindowStateLimit = 4096;

// "x X\ny Y\nwidth W\nheight H\nmaximized 0|1\n".
std::string format_window_state(const WindowPlacement& placement);
// The text format_window_state writes, keys in any order, each exactly once;
// the error says what is wrong.
std::expected<WindowPlacement, std::string> parse_window_state(std::string_view text);

// Nothing when there is no file; an error (for the log) when what is there
// is not a state this program wrote: no regular file (a link is never
// followed, a FIFO never waited on), larger than kWindowStateLimit, or text
// that does not parse.
std::expected<std::optional<WindowPlacement>, std::string> load_window_state(const std::filesystem::path& file);
// Written whole or not at all (a temporary file renamed over it), mode 0600.
std::expected<void, std::string> save_window_state(const std::filesystem::path& file, const WindowPlacement& placement);

// The frame moved and, when larger, shrunk to lie inside the work area;
// nothing when it overlaps the area too little to have been on this screen
// (one since unplugged, a resolution since lowered a lot).
std::optional<platform::WindowFrame> fit_into(const platform::WindowFrame& frame, const platform::WorkArea& area);

// Main thread, from the set-up hook: the kept placement fitted to the work
// area, or (on the first launch, or when the kept one cannot be used, which
// the desktop log says in one line) the window over the whole work area.
void restore_main_window(platform::Window& window);
// Main thread, before the window is hidden and when the application quits:
// a failure to write is one desktop log line.
void keep_main_window_state(platform::Window& window);

}  // namespace quillora::shell
