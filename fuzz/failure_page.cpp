// The failure page's escaping over any message and logs folder: nothing in
// either can end the script string or open markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "manifest/scripts.hpp"

namespace {

void check_inert(const std::string& out) {
    for (char c : {'\'', '<', '>', '"', '\n', '\r'}) FUZZ_CHECK(out.find(c) == std::string::npos);
    FUZZ_CHECK(out.find("\u2028") == std::string::npos && out.find("\u2029") == std::string::npos);
    // Backslashes only come doubled, so none can escape the closing quote.
    for (std::size_t i = 0; i < out.size();) {
        std::size_t run = 0;
        while (i + run < out.size() && out[i + run] == '\\') ++run;
        FUZZ_CHECK(run % 2 == 0);
        i += run == 0 ? 1 : run;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The message, then (after the first NUL, if any) the logs folder.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view message = input.substr(0, split);
    const std::string_view folder = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const std::string out = quillora::manifest::escape_as_inert_page_text(message);
    const std::string shown_folder = quillora::manifest::escape_as_inert_page_text(folder);
    check_inert(out);
    check_inert(shown_folder);
    const std::string script = quillora::manifest::failure_page_script(message, folder);
    FUZZ_CHECK(script.size() > out.size() + shown_folder.size());
    const std::size_t at = script.find(out);
    FUZZ_CHECK(at != std::string::npos && script.find(shown_folder, at + out.size()) != std::string::npos);
    return 0;
}
