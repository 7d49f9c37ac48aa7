/*
 * Checks the built-in application manifest against fixed expectations: identity fields and version
 * parsing, the single main window record, the embedded splash page served by asset_lookup, the
 * 32-pixel window icon, and the command grants that capability_allows checks. Each test reads the
 * manifest through app_manifest(), and some compare embedded bytes with files under
 * QUILLORA_SOURCE_DIR, so the committed sources and the embedded copies must stay in step. The web
 * inspector test changes QUILLORA_WEB_INSPECTOR in the process environment and unsets it before it
 * ends.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/version.hpp"

namespace quillora::manifest {
namespace {

// Copies the span byte by byte into a string so it can be compared with file contents read as
// text.
std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads in binary mode so bytes, line endings included, are compared exactly; a missing file
// yields an empty string, so a comparison against it fails rather than throwing.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(QUILLORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Identity, ValuesAndParsedVersion) {
    const Manifest& m = app_manifest();
    EXPECT_EQ(m.product_name, "Quillora");
    EXPECT_EQ(m.version_text, kVersionText);
    // The parsed version must equal parse_version of the same text, so version and version_text
    // cannot drift apart.
    EXPECT_EQ(m.version, parse_version(kVersionText));
    EXPECT_EQ(m.identifier, "app.quillora.desktop");
    EXPECT_EQ(m.package_name, "quillora-desktop");
    EXPECT_EQ(m.author, "Quillora");
    EXPECT_EQ(m.description, "Quillora native macOS shell");
}

// Off unless asked for, and never in a release build.
TEST(WebInspector, OnlyTheDocumentedSwitchTurnsItOnOutsideReleaseBuilds) {
    const WindowSettings& main = *app_manifest().window("main");
    EXPECT_FALSE(main.devtools);
    struct Case {
        const char* value;  // nullptr: unset
        bool on;
    };
    // Only the exact value "1" turns the switch on; unset, empty, "0" and "yes" all leave it off.
    for (Case c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"yes", false}, Case{"1", true}}) {
        if (c.value)
            ::setenv("QUILLORA_WEB_INSPECTOR", c.value, 1);
        else
            ::unsetenv("QUILLORA_WEB_INSPECTOR");
        // When QUILLORA_RELEASE_BUILD is nonzero the expected value is false for every case, "1"
        // included.
        EXPECT_EQ(web_inspector_enabled(main), c.on && !QUILLORA_RELEASE_BUILD) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("QUILLORA_WEB_INSPECTOR");
    // A copy with devtools set must enable the inspector whatever the environment; this assertion
    // has no release-build guard.
    WindowSettings asked = main;
    asked.devtools = true;
    EXPECT_TRUE(web_inspector_enabled(asked));
}

TEST(Identity, ParseVersion) {
    struct Case {
        std::string_view text;
        std::optional<Version> want;
    };
    // Accepted text is exactly three dot-separated decimal parts with no sign, leading zero,
    // whitespace or suffix; 4294967295 is the largest value a 32-bit part holds, so 4294967296
    // must be refused.
    const Case cases[] = {
        {"1.4.0", Version{1, 4, 0}},
        {"0.0.0", Version{0, 0, 0}},
        {"10.20.30", Version{10, 20, 30}},
        {"4294967295.0.1", Version{4294967295u, 0, 1}},
        {"4294967296.0.0", std::nullopt},  // does not fit
        {"1.4", std::nullopt},
        {"1.4.0.0", std::nullopt},
        {"1.4.0-beta", std::nullopt},
        {"1.4.0+build", std::nullopt},
        {"v1.4.0", std::nullopt},
        {" 1.4.0", std::nullopt},
        {"1.4.0\n", std::nullopt},
        {"1..0", std::nullopt},
        {"01.4.0", std::nullopt},
        {"-1.4.0", std::nullopt},
        {"+1.4.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(Window, MainRecord) {
    const Manifest& m = app_manifest();
    ASSERT_EQ(m.windows.size(), 1u);
    const WindowSettings* w = m.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, &m.windows[0]);
    EXPECT_EQ(w->title, "Quillora");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->width, 1440.0);
    EXPECT_EQ(w->height, 900.0);
    // The background 246,245,241 is the #f6f5f1 the splash page's CSS sets as its background.
    EXPECT_EQ(w->background.r, 246);
    EXPECT_EQ(w->background.g, 245);
    EXPECT_EQ(w->background.b, 241);
    EXPECT_EQ(w->background.a, 255);
    EXPECT_TRUE(w->resizable && w->closable);
    EXPECT_TRUE(w->visible && w->focus && w->decorations && w->shadow);
    EXPECT_TRUE(w->hidden_title);
    EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_top || w->skip_taskbar);
    EXPECT_FALSE(w->zoom_hotkeys || w->devtools || w->incognito);

    EXPECT_EQ(m.window("Main"), nullptr);
    EXPECT_EQ(m.window(""), nullptr);
}

TEST(Splash, StartAddressServesThePage) {
    auto page = asset_lookup(app_manifest().window("main")->url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html");
    // 706 is the committed page's byte length; editing splash/index.html means updating this
    // count.
    EXPECT_EQ(page->bytes.size(), 706u);
    // What is served is the committed page, not a stale or re-encoded copy.
    EXPECT_EQ(as_text(page->bytes), source_file("splash/index.html"));

    auto absolute = asset_lookup("/index.html");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->mime, "text/html");
    // The relative and absolute paths must resolve to the same stored bytes, shown by the same
    // data pointer.
    EXPECT_EQ(absolute->bytes.data(), page->bytes.data());
}

TEST(Splash, OtherPathsFindNothing) {
    // Only "index.html" and "/index.html" resolve; there is no normalising of case, slashes,
    // queries, dot segments or whitespace.
    for (std::string_view path : {"/index.htm", "/INDEX.html", "/index.html/", "//index.html", "./index.html",
                                  "/index.html?v=1", "index.html ", "/", "", "/favicon.ico"})
        EXPECT_FALSE(asset_lookup(path)) << '"' << path << '"';
}

TEST(Splash, ContentInOrderAndSelfContained) {
    const std::string page = as_text(asset_lookup("/index.html")->bytes);
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    // The document's pieces, each expected after the one before it.
    const char* in_order[] = {
        "<html lang=\"en\">",
        "<meta charset=\"utf-8\"",
        "<title>Quillora</title>",
        "<style>",
        "html, body {",
        "height: 100%;",
        "margin: 0;",
        "background: #f6f5f1;",
        "color: #6a706a;",
        "font: 14px/1.4 \"Geist Variable\", ui-sans-serif, system-ui, sans-serif;",
        "letter-spacing: 0.04em;",
        "main {",
        "min-height: 100%;",
        "display: flex;",
        "align-items: center;",
        "justify-content: center;",
        "text-transform: uppercase;",
        "</style>",
        "<body>",
        "<main>Starting Quillora\u2026</main>",
        "<script>",
        "// Splash is replaced by the API origin once /health returns desktop:true.",
        "</script>",
        "</html>",
    };
    // at moves past each match, so each search starts after the previous piece; a piece present
    // only earlier in the page fails as out of order.
    std::size_t at = 0;
    for (const char* piece : in_order) {
        auto found = page.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + std::string_view(piece).size();
    }
    // The ellipsis must be the single character U+2026, as in the main element above, never three
    // dots.
    EXPECT_EQ(page.find("..."), std::string::npos);
    // None of these substrings may appear anywhere, so the page refers to no outside file or
    // address.
    for (const char* load : {"src=", "href=", "url(", "@import", "http:", "https:"})
        EXPECT_EQ(page.find(load), std::string::npos) << load;
}

TEST(Icon, SizeAndTile) {
    Icon icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are row-major, four bytes each, alpha last: pixel (4,0) is byte (0*32+4)*4+3 = 19.
    auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}})
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    // Rounded, anti-aliased corners: partly covered pixels along the curve.
    EXPECT_GT(alpha(4, 0), 0);
    EXPECT_LT(alpha(4, 0), 255);
    // Edge midpoints and the centre are fully opaque, so the transparency is limited to the
    // corners.
    for (auto [x, y] : {std::pair{16u, 16u}, {15u, 0u}, {0u, 16u}, {16u, 31u}, {31u, 15u}})
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
}

TEST(Capability, GrantByArea) {
    // The per-area counts sum to 8+4+5+22+8+1+12+4+28 = 92, the total checked below.
    const std::map<std::string_view, int> want = {
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    auto commands = granted_commands();
    EXPECT_EQ(commands.size(), 92u);
    std::map<std::string_view, int> got;
    std::set<std::string_view> distinct;
    for (std::string_view c : commands) {
        // Each command must have the form area:name; the part before the first colon is the area
        // counted.
        auto colon = c.find(':');
        ASSERT_NE(colon, std::string_view::npos) << c;
        got[c.substr(0, colon)]++;
        EXPECT_TRUE(distinct.insert(c).second) << "listed twice: " << c;
        // Every granted command must pass capability_allows for the main window on a built-in
        // page.
        EXPECT_TRUE(capability_allows("main", true, c)) << c;
        // Pages may read window and web view state, never change their placement or existence.
        if (c.starts_with("window:") || c.starts_with("webview:")) {
            // Verbs are matched as substrings anywhere in the command, so any window or webview
            // command whose name contains one of them fails.
            for (std::string_view verb :
                 {"set_", "show", "hide", "close", "create", "new", "destroy", "move", "resize"})
                EXPECT_EQ(c.find(verb), std::string_view::npos) << c;
        }
    }
    EXPECT_EQ(got, want);
}

TEST(Capability, MainWindowBuiltinPagesOnly) {
    struct Case {
        std::string_view label;
        bool builtin;
        std::string_view command;
        bool allowed;
    };
    // Only the exact label "main" with builtin true and an exactly spelled granted command is
    // allowed; builtin false denies even app:version, and commands without an area prefix, with a
    // trailing space or in another case are denied.
    const Case cases[] = {
        {"main", true, "app:version", true},
        {"main", true, "window:is_visible", true},
        {"main", true, "tray:set_tooltip", true},
        {"main", false, "app:version", false},  // the backend's page after navigation
        {"splash", true, "app:version", false},
        {"Main", true, "app:version", false},
        {"", true, "app:version", false},
        {"main", true, "set_ui_locale", false},
        {"main", true, "window:set_size", false},
        {"main", true, "window:show", false},
        {"main", true, "window:close", false},
        {"main", true, "app:version ", false},
        {"main", true, "APP:VERSION", false},
        {"main", true, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capability_allows(c.label, c.builtin, c.command), c.allowed)
            << c.label << " builtin=" << c.builtin << " " << c.command;
}

}  // namespace
}  // namespace quillora::manifest
