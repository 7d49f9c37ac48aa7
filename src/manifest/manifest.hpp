#pragma once
// The configuration compiled into the executable: identity, the one window,
// the built-in pages, the default window icon and the page permissions.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillora::manifest {

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    bool operator==(const Version&) const = default;
};

struct Rgba8 {
    std::uint8_t r, g, b, a;
};

// A window as the backends build it; only what at least one backend
// honours. Which backend honours which field: docs/architecture.md.
struct WindowSettings {
    std::string_view label;
    std::string_view title;
    std::string_view url;  // relative path of the built-in pages
    double width, height;  // logical pixels
    bool resizable, closable;
    bool visible, focus, fullscreen, maximized;
    bool decorations;
    bool hidden_title;
    bool shadow;
    Rgba8 background;
    bool always_on_top, skip_taskbar;
    bool zoom_hotkeys, devtools, incognito;
};

struct Manifest {
    std::string_view product_name;
    std::string_view version_text;
    Version version;  // parsed from version_text when the manifest is materialised
    std::string_view identifier;
    std::string_view package_name;
    std::string_view author;
    std::string_view description;
    std::span<const WindowSettings> windows;

    const WindowSettings* window(std::string_view label) const;
};

// Materialised once; the version is parsed from its text.
const Manifest& app_manifest();

// "1.4.0" -> {1,4,0}; nothing for anything that is not three plain numbers.
std::optional<Version> parse_version(std::string_view text);

struct Asset {
    std::string_view mime;
    std::span<const std::uint8_t> bytes;
};
// "/index.html" (or "index.html") -> the splash page; anything else: nothing.
std::optional<Asset> asset_lookup(std::string_view path);

struct Icon {
    std::uint32_t width, height;
    std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom
};
Icon default_window_icon();

// An icon as its PNG file (8-bit RGBA), for the toolkit's image loader.
struct IconPng {
    std::uint32_t width, height;
    std::span<const std::uint8_t> png;
};
// The same drawing at 16, 24, 32, 48, 64, 128 and 256 px, smallest first:
// the list a window hands to the toolkit, which picks per use and scale.
std::span<const IconPng> app_icons();
// For a tray of `pixels` device pixels (panel size times scale): the smallest
// icon at least that big, else the largest, so the panel only ever scales down.
IconPng app_icon_for(std::uint32_t pixels);

// Whether the main window's web view offers the web inspector: the window's
// own setting, or, in builds that are not release builds,
// QUILLORA_WEB_INSPECTOR=1 in the environment. Release builds
// (CMAKE_BUILD_TYPE Release or MinSizeRel) never read the variable.
bool web_inspector_enabled(const WindowSettings& window);

// The capability grant of the main window: the shell's default read-mostly
// commands, for pages from the built-in pages only.
bool capability_allows(std::string_view window_label, bool from_builtin_pages, std::string_view command);
std::span<const std::string_view> granted_commands();

}  // namespace quillora::manifest
