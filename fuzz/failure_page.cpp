// The failure page's escaping over any message: nothing in it can end the
// script string or open markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "manifest/scripts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const std::string out = quillora::manifest::escape_e2(message);
    for (char c : {'\'', '<', '>', '"', '\n', '\r'}) FUZZ_CHECK(out.find(c) == std::string::npos);
    FUZZ_CHECK(out.find("\u2028") == std::string::npos && out.find("\u2029") == std::string::npos);
    // Backslashes only come doubled, so none can escape the closing quote.
    for (std::size_t i = 0; i < out.size();) {
        std::size_t run = 0;
        while (i + run < out.size() && out[i + run] == '\\') ++run;
        FUZZ_CHECK(run % 2 == 0);
        i += run == 0 ? 1 : run;
    }
    const std::string script = quillora::manifest::failure_page_script(message);
    FUZZ_CHECK(script.size() > out.size() && script.find(out) != std::string::npos);
    return 0;
}
