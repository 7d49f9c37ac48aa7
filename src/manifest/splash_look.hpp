#pragma once
// How the splash page looks, for the backends that draw the same thing
// natively in the window's first frame, before the web view has painted the
// page. splash/index.html declares these values in its style sheet; a test
// holds the two together. The window's background colour is this one too.
#include <array>
#include <string_view>

#include "manifest/manifest.hpp"

namespace quillora::manifest {

struct SplashLook {
    Rgba8 background;
    Rgba8 ink;  // the colour of the line
    // The page's text, and the text it shows (`text-transform: uppercase`).
    std::string_view text;
    std::string_view shown_text;
    // The CSS font list, first choice first; a backend takes the first family
    // it has and reads the generic ones as its system's sans-serif face.
    std::array<std::string_view, 4> font_families;
    double font_px;            // CSS pixels
    double line_height;        // times font_px; the line is centred in its box
    double letter_spacing_em;  // after every character, the last one too
};

inline constexpr SplashLook kSplashLook{
    .background = {0xf6, 0xf5, 0xf1, 0xff},
    .ink = {0x6a, 0x70, 0x6a, 0xff},
    .text = "Starting Quillora\u2026",
    .shown_text = "STARTING QUILLORA\u2026",
    .font_families = {"Geist Variable", "ui-sans-serif", "system-ui", "sans-serif"},
    .font_px = 14.0,
    .line_height = 1.4,
    .letter_spacing_em = 0.04,
};

// Tells the shell that the page has painted: posted to the message handler
// `handler` once the page has loaded and two animation frames have passed,
// the second of which starts only after the first has reached the screen.
std::string_view first_paint_script_handler();
std::string first_paint_script();

}  // namespace quillora::manifest
