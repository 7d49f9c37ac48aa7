// The health-body check: fed in pieces (cut where the first byte says), the
// scan agrees with a search of the whole body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "probes/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    quillora::DesktopMarkerScan scan;
    for (std::size_t at = 0; at < body.size(); at += piece) scan.feed(body.substr(at, piece));
    FUZZ_CHECK(scan.found() == quillora::has_desktop_marker(body));
    return 0;
}
