// The backends draw the splash from kSplashLook before the web view has
// painted splash/index.html; the hand-over is invisible only while the two
// say the same. Read from the page's source at test time, not copied here.
#include "manifest/splash_look.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace quillora::manifest {
namespace {

std::string page_source() {
    std::ifstream in(std::filesystem::path(QUILLORA_SOURCE_DIR) / "splash/index.html", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// The declarations of the style rule whose selector is `selector`.
std::map<std::string, std::string> rule(const std::string& page, const std::string& selector) {
    std::map<std::string, std::string> out;
    auto at = page.find(selector + " {");
    if (at == std::string::npos) return out;
    auto open = page.find('{', at), close = page.find('}', at);
    std::string body = page.substr(open + 1, close - open - 1);
    for (std::size_t start = 0; start < body.size();) {
        auto end = body.find(';', start);
        if (end == std::string::npos) end = body.size();
        std::string declaration = body.substr(start, end - start);
        if (auto colon = declaration.find(':'); colon != std::string::npos)
            out[trim(declaration.substr(0, colon))] = trim(declaration.substr(colon + 1));
        start = end + 1;
    }
    return out;
}

std::string hex(const Rgba8& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

TEST(SplashLook, IsWhatThePageDeclares) {
    const std::string page = page_source();
    ASSERT_FALSE(page.empty());
    auto root = rule(page, "html, body");
    auto main = rule(page, "main");

    EXPECT_EQ(root["background"], hex(kSplashLook.background));
    EXPECT_EQ(kSplashLook.background.a, 255);
    EXPECT_EQ(root["color"], hex(kSplashLook.ink));
    EXPECT_EQ(kSplashLook.ink.a, 255);

    // font: SIZEpx/LINE-HEIGHT FAMILY, FAMILY, ...
    const std::string font = root["font"];
    char* rest = nullptr;
    double size = std::strtod(font.c_str(), &rest);
    ASSERT_EQ(std::string(rest, 3), "px/") << font;
    double line_height = std::strtod(rest + 3, &rest);
    EXPECT_EQ(size, kSplashLook.font_px);
    EXPECT_EQ(line_height, kSplashLook.line_height);
    std::vector<std::string> families;
    std::string list = rest;
    for (std::size_t start = 0; start <= list.size();) {
        auto end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string family = trim(list.substr(start, end - start));
        if (family.size() >= 2 && family.front() == '"' && family.back() == '"')
            family = family.substr(1, family.size() - 2);
        families.push_back(family);
        start = end + 1;
    }
    ASSERT_EQ(families.size(), kSplashLook.font_families.size()) << font;
    for (std::size_t i = 0; i < families.size(); ++i) EXPECT_EQ(families[i], kSplashLook.font_families[i]);

    const std::string spacing = root["letter-spacing"];
    ASSERT_TRUE(spacing.ends_with("em")) << spacing;
    EXPECT_EQ(std::strtod(spacing.c_str(), nullptr), kSplashLook.letter_spacing_em);

    // One line centred both ways, in upper case: how the backends draw it.
    EXPECT_EQ(main["display"], "flex");
    EXPECT_EQ(main["align-items"], "center");
    EXPECT_EQ(main["justify-content"], "center");
    EXPECT_EQ(main["min-height"], "100%");
    EXPECT_EQ(root["height"], "100%");
    EXPECT_EQ(root["margin"], "0");
    EXPECT_EQ(main["text-transform"], "uppercase");

    auto open = page.find("<main>"), close = page.find("</main>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string text = page.substr(open + 6, close - open - 6);
    EXPECT_EQ(text, kSplashLook.text);
    std::string upper = text;  // ASCII letters; the ellipsis has no case
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(upper, kSplashLook.shown_text);
}

TEST(SplashLook, IsTheWindowsBackground) {
    const WindowSettings* main = app_manifest().window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(hex(main->background), hex(kSplashLook.background));
    EXPECT_EQ(main->background.a, kSplashLook.background.a);
}

}  // namespace
}  // namespace quillora::manifest
