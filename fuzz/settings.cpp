// The settings scan over any bytes: never fails, and a byte-order mark in
// front changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "shell/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool chinese = quillora::shell::config_selects_chinese(text);
    if (!text.starts_with("\xEF\xBB\xBF"))
        FUZZ_CHECK(quillora::shell::config_selects_chinese("\xEF\xBB\xBF" + text) == chinese);
    return 0;
}
