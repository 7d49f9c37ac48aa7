// The instance-file parse over any bytes: an id it finds reads back the same
// from its plain digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "probes/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto pid = quillora::parse_instance_pid(bytes)) {
        FUZZ_CHECK(quillora::parse_instance_pid(std::to_string(*pid)) == pid);
        FUZZ_CHECK(quillora::parse_instance_pid(" " + std::to_string(*pid) + "\n") == pid);
    }
    return 0;
}
