#include "probes/probes.hpp"

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "probes/ports.hpp"
#include "probes/text.hpp"
#include "services/process.hpp"

namespace quillora {

namespace probes_detail {

std::u32string decode_utf8_lenient(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need = 0;
        char32_t cp = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lo || c > hi) break;
            cp = (cp << 6) | (c & 0x3F);
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        // A truncated sequence is replaced as a whole and decoding resumes at
        // the byte that broke it, which may start a valid character.
        out.push_back(got == need ? cp : U'\uFFFD');
        i = j;
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace probes_detail

namespace {

bool poll_until(ProbeTiming timing, const std::function<bool()>& attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Checked only here: an attempt begun just before the limit still counts.
        if (std::chrono::steady_clock::now() - start >= timing.limit) return false;
        if (attempt()) return true;
        std::this_thread::sleep_for(timing.pause);
    }
}

}  // namespace

bool has_desktop_marker(std::string_view body) {
    return probes_detail::decode_utf8_lenient(body).find(U"\"desktop\"") != std::u32string::npos;
}

bool curl_attempt(const std::string& url, bool need_desktop_marker) {
    // A proxy from the user's environment cannot reach our loopback services;
    // without this every probe would fail for users behind a proxy. Only curl
    // gets it: the services keep the user's environment.
    static const std::vector<std::pair<std::string, std::string>> kNoProxy{
        {"NO_PROXY", "127.0.0.1,localhost,::1"},
        {"no_proxy", "127.0.0.1,localhost,::1"},
    };
    auto run = run_tool("curl", {"-sf", "--max-time", "1", url}, ToolStdin::Null, ToolOutput::Capture, kNoProxy);
    if (!run || !run->exited || run->status != 0) return false;
    return !need_desktop_marker || has_desktop_marker(run->out);
}

bool wait_tcp(std::uint16_t port, ProbeTiming timing) {
    return poll_until(timing, [port] { return tcp_connects("127.0.0.1", port, std::chrono::milliseconds(200)); });
}

bool wait_http_ok(const std::string& url, ProbeTiming timing) {
    return poll_until(timing, [&url] { return curl_attempt(url, false); });
}

bool wait_desktop_health(const std::string& url, ProbeTiming timing) {
    return poll_until(timing, [&url] { return curl_attempt(url, true); });
}

}  // namespace quillora
