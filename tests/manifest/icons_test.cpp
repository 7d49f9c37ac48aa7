// The icon files are committed output of icons/draw.py, and the window icon
// is decoded from one of them at build time by src/manifest/embed.py. These
// tests run both scripts for real.
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/support.hpp"

namespace quillora::manifest {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QUILLORA_SOURCE_DIR;

using test::read_file;
using test::TempDir;
using test::write_file;

struct Outcome {
    int status = -1;  // exit code, or -1 if it did not exit normally
    std::string err;
};

// Runs python3 with the arguments, standard error captured to a file.
Outcome run_python(std::vector<std::string> args, const fs::path& scratch) {
    args.insert(args.begin(), QUILLORA_PYTHON);
    const fs::path err = scratch / "stderr";
    Outcome run;
    run.status = test::Child(test::ChildSpec{.argv = args, .errors = err}).wait();
    run.err = read_file(err);
    return run;
}

TEST(Icons, CommittedFilesAreTheDrawingScriptsOutput) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Outcome run = run_python({(kSource / "icons/draw.py").string(), tmp.path().string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico", "icon.png"}) {
        std::string committed = read_file(kSource / "icons" / name);
        EXPECT_FALSE(committed.empty()) << name;
        EXPECT_TRUE(committed == read_file(tmp.path() / name)) << name << " differs from a fresh drawing";
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string name = "hicolor/" + std::to_string(size) + "x" + std::to_string(size) + ".png";
        std::string committed = read_file(kSource / "icons" / name);
        EXPECT_FALSE(committed.empty()) << name;
        EXPECT_TRUE(committed == read_file(tmp.path() / name)) << name << " differs from a fresh drawing";
    }
}

// Every embedded size is the drawing's own file at that size (the test above
// holds the files to the drawing), kept compressed, not a scaled copy; a
// tray gets the smallest that covers its panel.
TEST(Icons, EverySizeIsDrawnAndATrayGetsOneThatCoversIt) {
    std::uint32_t previous = 0;
    for (const IconPng& icon : app_icons()) {
        EXPECT_GT(icon.width, previous);
        previous = icon.width;
        EXPECT_EQ(icon.height, icon.width);
        const std::string size = std::to_string(icon.width) + "x" + std::to_string(icon.width);
        const std::string embedded(icon.png.begin(), icon.png.end());
        EXPECT_TRUE(embedded == read_file(kSource / "icons/hicolor" / (size + ".png"))) << size;
        // IHDR, the first chunk: width and height, big-endian, at bytes 16 and 20.
        ASSERT_GT(embedded.size(), 24u) << size;
        auto be = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(embedded[at])) << 24 |
                   std::uint32_t(std::uint8_t(embedded[at + 1])) << 16 |
                   std::uint32_t(std::uint8_t(embedded[at + 2])) << 8 | std::uint32_t(std::uint8_t(embedded[at + 3]));
        };
        EXPECT_EQ(embedded.substr(12, 4), "IHDR") << size;
        EXPECT_EQ(be(16), icon.width) << size;
        EXPECT_EQ(be(20), icon.height) << size;
    }
    ASSERT_EQ(app_icons().size(), 7u);
    struct Case {
        std::uint32_t panel, width;
    };
    for (Case c : {Case{0, 16}, Case{16, 16}, Case{22, 24}, Case{24, 24}, Case{25, 32}, Case{44, 48}, Case{96, 128},
                   Case{256, 256}, Case{1000, 256}})
        EXPECT_EQ(app_icon_for(c.panel).width, c.width) << c.panel;
}

TEST(Icons, WindowIconIsTheDrawing) {
    // The 32 px file uses every PNG row filter, so this also holds the
    // build-time decoder to each of them.
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Outcome run =
        run_python({(kSource / "icons/draw.py").string(), "--rgba", "32", (tmp.path() / "drawn").string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string drawn = read_file(tmp.path() / "drawn");
    Icon icon = default_window_icon();
    ASSERT_EQ(drawn.size(), icon.rgba.size());
    EXPECT_TRUE(std::string(icon.rgba.begin(), icon.rgba.end()) == drawn);
}

// A minimal PNG writer for the decoder's refusals: stored (uncompressed)
// deflate blocks need no compressor.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(std::string_view kind, std::string_view data) {
    std::string body = std::string(kind) + std::string(data);
    return be32(std::uint32_t(data.size())) + body + be32(crc32(body));
}

std::string zlib_stored(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = std::uint16_t(data.size());
    std::string out = "\x78\x01";
    out += '\x01';  // final block, stored
    out += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    return out + std::string(data) + be32((b << 16) | a);
}

struct PngShape {
    std::uint32_t width = 2, height = 2;
    char depth = 8, colour = 6, interlace = 0;
    std::string rows = std::string(2 * (1 + 8), '\0');  // filter byte + pixels, per row
};

std::string png(const PngShape& s) {
    std::string ihdr = be32(s.width) + be32(s.height) + std::string{s.depth, s.colour, 0, 0, s.interlace};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib_stored(s.rows)) +
           chunk("IEND", "");
}

TEST(Icons, DecoderRefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string file;
        const char* reason;  // in the error line; empty: accepted
    };
    PngShape bad_filter;
    bad_filter.rows[9] = 5;
    std::string good = png({});
    std::string bad_crc = good;
    bad_crc[good.size() - 20] ^= 1;  // inside the IDAT data
    std::string unknown_chunk = good.substr(0, good.size() - 12) + chunk("ZZZZ", "x") + good.substr(good.size() - 12);
    std::string ancillary_chunk =
        good.substr(0, good.size() - 12) + chunk("tEXt", std::string_view("k\0v", 3)) + good.substr(good.size() - 12);

    const Case cases[] = {
        {"valid 2x2", good, ""},
        {"ancillary chunk", ancillary_chunk, ""},
        {"RGB", png({.colour = 2, .rows = std::string(2 * 7, '\0')}), "colour type 2"},
        {"16-bit", png({.depth = 16, .rows = std::string(2 * 17, '\0')}), "bit depth 16"},
        {"grey + alpha", png({.colour = 4, .rows = std::string(2 * 5, '\0')}), "colour type 4"},
        {"interlaced", png({.interlace = 1}), "interlaced"},
        {"filter type 5", png(bad_filter), "unknown filter type 5"},
        {"short image data", png({.rows = std::string(9, '\0')}), "image data is 9 bytes"},
        {"bad CRC", bad_crc, "bad CRC"},
        {"truncated", good.substr(0, good.size() - 20), "truncated"},
        {"unknown critical chunk", unknown_chunk, "unknown critical chunk ZZZZ"},
        {"not a PNG", "GIF89a" + good.substr(6), "not a PNG"},
    };
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    for (const auto& c : cases) {
        write_file(tmp.path() / "in.png", c.file);
        Outcome run = run_python({(kSource / "src/manifest/embed.py").string(), "png-rgba", "icon",
                                  (tmp.path() / "in.png").string(), (tmp.path() / "out.inc").string()},
                                 tmp.path());
        if (std::string_view(c.reason).empty()) {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        } else {
            EXPECT_NE(run.status, 0) << c.name;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
        }
    }
}

}  // namespace
}  // namespace quillora::manifest
