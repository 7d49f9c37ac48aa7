/*
 * Saves and restores the main window's position, size and maximized flag in a small text file in
 * the data directory. format_window_state and parse_window_state are the two halves of one
 * line-based format. load_window_state maps read errors to messages, and save_window_state
 * replaces the file through a temporary so a reader never sees half a file. restore_main_window
 * fits a loaded frame onto the current screen with fit_into, and keep_main_window_state records
 * the window as it is.
 */
#include "shell/window_state.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "services/datadir.hpp"

namespace quillora::shell {
namespace {

// Larger than any screen, small enough that no sum below overflows.
constexpr std::int64_t kMaxCoordinate = 1 << 20;

// The whole text must be an optional '-' followed by digits within [low, high]. "12a", "+5", " 5"
// and the empty string all give nothing.
std::optional<std::int64_t> number(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || rest != end || text.empty() || value < low || value > high) return std::nullopt;
    return value;
}

std::filesystem::path state_file() { return user_data_dir() / kWindowStateFile; }

// The range a key's value must lie in. The key's position in the keys array gives its bit in the
// parser's seen mask.
struct Key {
    std::string_view name;
    std::int64_t low, high;
};

}  // namespace

// Five lines in a fixed order, each "name value" ending in a newline, for example "x 10\ny
// 20\nwidth 800\nheight 600\nmaximized 0\n".
std::string format_window_state(const WindowPlacement& placement) {
    const auto& f = placement.frame;
    return "x " + std::to_string(f.x) + "\ny " + std::to_string(f.y) + "\nwidth " + std::to_string(f.width) +
           "\nheight " + std::to_string(f.height) + "\nmaximized " + (placement.maximized ? "1" : "0") + "\n";
}

// Keys may come in any order, but each must appear exactly once. The first problem found is the
// message returned.
std::expected<WindowPlacement, std::string> parse_window_state(std::string_view text) {
    WindowPlacement placement;
    unsigned seen = 0;
    const Key keys[] = {{"x", -kMaxCoordinate, kMaxCoordinate},
                        {"y", -kMaxCoordinate, kMaxCoordinate},
                        {"width", 1, kMaxCoordinate},
                        {"height", 1, kMaxCoordinate},
                        {"maximized", 0, 1}};
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto nl = text.find('\n');
        // A last line without a newline is rejected even when its key and value are valid.
        if (nl == std::string_view::npos)
            return std::unexpected("line " + std::to_string(line_number) + " is unfinished");
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        // The line splits at its first space. "x" alone gives an empty value, and "x  5" gives "
        // 5"; number rejects both.
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const auto* known = std::ranges::find(keys, key, &Key::name);
        if (known == std::end(keys))
            return std::unexpected("line " + std::to_string(line_number) + " is not a known key");
        // "width" is third in keys, so its bit is 4.
        const unsigned bit = 1U << (known - std::begin(keys));
        // A repeated key is reported before its value is looked at.
        if ((seen & bit) != 0) return std::unexpected(std::string(key) + " is given twice");
        seen |= bit;
        auto n = number(value, known->low, known->high);
        if (!n)
            return std::unexpected(std::string(key) + " is not a number from " + std::to_string(known->low) + " to " +
                                   std::to_string(known->high));
        // The ranges keep these casts exact: plus or minus 2^20 fits in int32, and widths and
        // heights are at least 1.
        if (key == "x")
            placement.frame.x = static_cast<std::int32_t>(*n);
        else if (key == "y")
            placement.frame.y = static_cast<std::int32_t>(*n);
        else if (key == "width")
            placement.frame.width = static_cast<std::uint32_t>(*n);
        else if (key == "height")
            placement.frame.height = static_cast<std::uint32_t>(*n);
        else
            placement.maximized = *n == 1;
    }
    // Empty text gets past the loop and fails here with "x is missing".
    for (const auto& k : keys) {
        if ((seen & (1U << (&k - std::begin(keys)))) == 0) return std::unexpected(std::string(k.name) + " is missing");
    }
    return placement;
}

std::expected<std::optional<WindowPlacement>, std::string> load_window_state(const std::filesystem::path& file) {
    auto text = read_small_file(file, kWindowStateLimit);
    if (!text) {
        switch (text.error()) {
            // No file is no saved state rather than an error, so the window fills the screen
            // without a log line.
            case ENOENT: return std::nullopt;
            case ELOOP: return std::unexpected(std::string("it is a symbolic link"));
            case EINVAL: return std::unexpected(std::string("it is not a regular file"));
            case EFBIG: return std::unexpected("it is larger than " + std::to_string(kWindowStateLimit) + " bytes");
            default: return std::unexpected(system_error_text(text.error()));
        }
    }
    auto placement = parse_window_state(*text);
    if (!placement) return std::unexpected(placement.error());
    return *placement;
}

std::expected<void, std::string> save_window_state(const std::filesystem::path& file,
                                                   const WindowPlacement& placement) {
    // The temporary is the target's name with ".new" appended.
    std::filesystem::path temporary = file;
    temporary += ".new";
    // Whatever an earlier attempt or someone else left there is not written through.
    (void)::unlink(temporary.c_str());
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // at that name. The mode 0600 limits it to the owner.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(temporary.string() + ": " + system_error_text(errno));
    auto written = write_all(fd.get(), format_window_state(placement));
    // The data is flushed before the rename, and the rename replaces the old file in one step, so
    // the old file stays intact until then.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(errno);
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = std::unexpected(errno);
    if (!written) {
        (void)::unlink(temporary.c_str());
        return std::unexpected(file.string() + ": " + system_error_text(written.error()));
    }
    return {};
}

// Returns nothing unless the frame overlaps the area by at least a quarter of its width and of its
// height. With x -300 and width 1000 on an area from 0 to 1920, the overlap is 700, and 2800 is at
// least 1000, so x is clamped to 0. With x 1800, the overlap is 120, and 480 is less than 1000, so
// nothing is returned.
std::optional<platform::WindowFrame> fit_into(const platform::WindowFrame& frame, const platform::WorkArea& area) {
    // A work area of zero size fits nothing.
    if (area.width == 0 || area.height == 0) return std::nullopt;
    const std::int64_t left = std::max<std::int64_t>(frame.x, area.x);
    const std::int64_t right =
        std::min<std::int64_t>(std::int64_t{frame.x} + frame.width, std::int64_t{area.x} + area.width);
    const std::int64_t top = std::max<std::int64_t>(frame.y, area.y);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{frame.y} + frame.height, std::int64_t{area.y} + area.height);
    // A quarter of it each way: a window pushed partly off the edge is
    // brought back; one that was on another screen is not dragged over.
    if ((right - left) * 4 < frame.width || (bottom - top) * 4 < frame.height) return std::nullopt;
    platform::WindowFrame fitted;
    // The size shrinks to the area first, so each clamp's upper bound is never below its lower
    // bound.
    fitted.width = std::min(frame.width, area.width);
    fitted.height = std::min(frame.height, area.height);
    fitted.x = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(frame.x, area.x, std::int64_t{area.x} + area.width - fitted.width));
    fitted.y = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(frame.y, area.y, std::int64_t{area.y} + area.height - fitted.height));
    return fitted;
}

void restore_main_window(platform::Window& window) {
    // Fullscreen is left before measuring and placing.
    window.set_fullscreen(false);
    auto area = window.current_monitor_work_area();
    // No screen to measure against: the window keeps what it was made with.
    if (!area) return;
    auto kept = load_window_state(state_file());
    // A read or parse error is logged, and the window falls back to filling the screen.
    if (!kept) append_desktop_log("window-state ignored (" + kept.error() + "): the window fills the screen");
    std::optional<platform::WindowFrame> fitted;
    if (kept && *kept) {
        fitted = fit_into((*kept)->frame, *area);
        if (!fitted) append_desktop_log("window-state ignored (it lies off this screen): the window fills the screen");
    }
    if (!fitted) {
        window.fill_work_area(*area);
        return;
    }
    window.set_outer_position(fitted->x, fitted->y);
    window.set_inner_size(fitted->width, fitted->height);
    // Maximizing comes after the fitted position and size are set.
    if ((*kept)->maximized) window.maximize();
}

void keep_main_window_state(platform::Window& window) {
    auto frame = window.frame();
    // An unknown frame or one of zero size saves nothing, and the earlier file stays.
    if (!frame || frame->width == 0 || frame->height == 0) return;
    // A failed save is only logged.
    if (auto saved = save_window_state(state_file(), {*frame, window.is_maximized()}); !saved)
        append_desktop_log("window-state not saved: " + saved.error());
}

}  // namespace quillora::shell
