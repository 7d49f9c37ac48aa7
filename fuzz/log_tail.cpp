// The log-tail scan over any bytes: what it shows is one line, valid UTF-8,
// short, and (when not cut) exactly a line of the log.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "services/logtail.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool whole = data[0] & 1;
    const std::string_view window(reinterpret_cast<const char*>(data + 1), size - 1);
    auto line = quillora::last_log_line(window, whole);
    if (!line) return 0;
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    FUZZ_CHECK(quillora::is_valid_utf8(*line));
    FUZZ_CHECK(!quillora::is_blank(*line));
    FUZZ_CHECK(line->size() <= quillora::kLogLineShown + quillora::kLogLineCut.size());
    if (!line->starts_with(quillora::kLogLineCut)) FUZZ_CHECK(window.find(*line) != std::string_view::npos);
    return 0;
}
