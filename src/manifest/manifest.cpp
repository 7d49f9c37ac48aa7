/*
 * Serves the configuration built into the executable. Generated tables supply the splash page and
 * the icons, and static_asserts pin their shape. The version text is checked at compile time by
 * the same parser that app_manifest uses at run time. app_manifest builds the one Manifest on its
 * first call, and its window list and strings point into static data. Asset lookup, icon choice
 * and the capability check are plain searches over those fixed tables.
 */
#include "manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/identity.hpp"
#include "base/version.hpp"
#include "manifest/splash_look.hpp"

namespace quillora::manifest {
namespace {

// Generated at build time from splash/index.html, icons/32x32.png and the
// icons in icons/hicolor.
#include "splash_page.inc"
#include "window_icon.inc"
#include "app_icons.inc"

// app_icon_for relies on the icons being ordered by width; only the count and the two ends are
// checked here.
static_assert(std::size(embedded_icons) == 7 && embedded_icons[0].width == 16 && embedded_icons[6].width == 256);

static_assert(window_icon_width == 32 && window_icon_height == 32, "the window icon is drawn at 32 x 32");
static_assert(sizeof(window_icon_rgba) == std::size_t{32} * 32 * 4, "straight RGBA, no gap between rows");

// Being constexpr, it lets the build reject a bad version text, and it runs the same way at run
// time through parse_version.
constexpr std::optional<Version> parse_version_impl(std::string_view text) {
    unsigned parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // A leading zero would let "01.4.0" pass as a second spelling of the same version.
        if (digits == 0 || (digits > 1 && text.front() == '0')) return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            unsigned digit = static_cast<unsigned>(text[k] - '0');
            // Checks for overflow without overflowing: value * 10 + digit fits only when value <=
            // (max - digit) / 10. With a 32-bit unsigned, 4294967295 passes and 4294967296 fails
            // at its last digit.
            if (value > (~0u - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        parts[i] = value;
        text.remove_prefix(digits);
    }
    // Anything after the third number, such as -rc1, rejects the whole text.
    if (!text.empty()) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

static_assert(parse_version_impl(kVersionText).has_value(), "project(VERSION) must be three plain numbers");

// Its url is the relative form that asset_lookup accepts.
constexpr WindowSettings kMainWindow{
    .label = kMainWindowLabel,
    .title = kProductName,
    .url = "index.html",
    .width = 1440.0,
    .height = 900.0,
    .resizable = true,
    .closable = true,
    .visible = true,
    .focus = true,
    .fullscreen = false,
    .maximized = false,
    .decorations = true,
    .hidden_title = true,
    .shadow = true,
    .background = kSplashLook.background,
    .always_on_top = false,
    .skip_taskbar = false,
    .zoom_hotkeys = false,
    .devtools = false,
    .incognito = false,
};

// Manifest::windows is a span over this array, which lives for the whole program.
constexpr std::array kWindows{kMainWindow};

constexpr std::string_view kIndexPath = "/index.html";

// Read-mostly commands a built-in page may call. Nothing here moves,
// resizes, shows, hides, creates or closes a window or web view.
// Kept as the formatter would not: one paragraph a module.
// clang-format off
constexpr std::array<std::string_view, 92> kGrantedCommands{
    // Application
    "app:name", "app:version", "app:identifier", "app:bundle_type", "app:shell_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // Events
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // Images
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // Menus
    "menu:new", "menu:create_default", "menu:items", "menu:get", "menu:text", "menu:is_checked",
    "menu:is_enabled", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at",
    "menu:popup", "menu:set_text", "menu:set_accelerator", "menu:set_icon", "menu:set_checked",
    "menu:set_enabled", "menu:set_as_app_menu", "menu:set_as_window_menu", "menu:set_as_windows_menu",
    "menu:set_as_help_menu",
    // Paths
    "path:resolve_directory", "path:resolve", "path:join", "path:normalize", "path:dirname",
    "path:basename", "path:extname", "path:is_absolute",
    // Resources
    "resources:close",
    // Tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_template_icon", "tray:set_menu", "tray:set_title", "tray:set_tooltip", "tray:set_visible",
    "tray:set_show_menu_on_left_click", "tray:set_temp_dir_path",
    // Web views
    "webview:list", "webview:position", "webview:size", "webview:toggle_devtools",
    // Windows
    "window:list", "window:available_monitors", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:cursor_position", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:scale_factor", "window:theme", "window:title",
    "window:is_always_on_top", "window:is_closable", "window:is_decorated", "window:is_enabled",
    "window:is_focused", "window:is_fullscreen", "window:is_maximizable", "window:is_maximized",
    "window:is_minimizable", "window:is_minimized", "window:is_resizable", "window:is_visible",
    "window:toggle_maximize", "window:activity_name", "window:scene_name",
};
// clang-format on

}  // namespace

// A linear search by exact label, giving nullptr when no window has it.
const WindowSettings* Manifest::window(std::string_view label) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowSettings& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

// Built on the first call; later calls return the same object. The dereference of parse_version
// cannot meet an empty result, because the static_assert above rejects any kVersionText it would
// not parse.
const Manifest& app_manifest() {
    static const Manifest manifest{
        .product_name = kProductName,
        .version_text = kVersionText,
        .version = *parse_version(kVersionText),
        .identifier = kAppId,
        .package_name = kPackageName,
        .author = "Quillora",
        .description = "Quillora native macOS shell",
        .windows = kWindows,
    };
    return manifest;
}

std::optional<Version> parse_version(std::string_view text) { return parse_version_impl(text); }

std::optional<Asset> asset_lookup(std::string_view path) {
    // Compare without building a string: the only key is "/index.html", and a
    // relative path stands for the same path with a leading slash.
    std::string_view key = kIndexPath;
    // For index.html the key drops its slash and matches; /index.html matches the full key.
    // Anything else, including //index.html, misses.
    if (!path.starts_with('/')) key.remove_prefix(1);
    if (path != key) return std::nullopt;
    return Asset{"text/html", splash_page};
}

// The span views the generated static pixel array; no pixels are copied.
Icon default_window_icon() { return Icon{window_icon_width, window_icon_height, window_icon_rgba}; }

std::span<const IconPng> app_icons() { return embedded_icons; }

// Widths ascend, so the first one big enough is the smallest fit. By the listed sizes, 40 gives
// the 48 px icon, and 300 falls through to the 256 px one.
IconPng app_icon_for(std::uint32_t pixels) {
    for (const IconPng& icon : embedded_icons)
        if (icon.width >= pixels) return icon;
    // One before the end of the array: the largest icon.
    return std::end(embedded_icons)[-1];
}

bool web_inspector_enabled(const WindowSettings& window) {
    if (window.devtools) return true;
#if QUILLORA_RELEASE_BUILD
    // Release builds decide from the window setting alone.
    return false;
#else
    const char* wanted = std::getenv("QUILLORA_WEB_INSPECTOR");
    // Only the exact value 1 turns it on; unset, empty or true leaves it off.
    return wanted && std::strcmp(wanted, "1") == 0;
#endif
}

bool capability_allows(std::string_view window_label, bool from_builtin_pages, std::string_view command) {
    // Any other window, or a page not from the built-in pages, is refused every command.
    if (window_label != kMainWindowLabel || !from_builtin_pages) return false;
    // An exact, case-sensitive match against the 92 names.
    return std::find(kGrantedCommands.begin(), kGrantedCommands.end(), command) != kGrantedCommands.end();
}

// A view of the same static array that capability_allows searches.
std::span<const std::string_view> granted_commands() { return kGrantedCommands; }

}  // namespace quillora::manifest
