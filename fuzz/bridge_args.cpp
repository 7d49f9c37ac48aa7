// The bridge's argument reader over any bytes a page can post: never crashes,
// and what it accepts survives being written back and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillora::platform;
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    auto args = parse_bridge_args(json);
    if (!args) {
        FUZZ_CHECK(!args.error().empty());
        return 0;
    }
    FUZZ_CHECK(size <= kMaxBridgeArgsBytes);
    // Non-text values come back as null, so the texts and the keys must match.
    auto again = parse_bridge_args(serialize_bridge_args(*args));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == args->size());
    for (const auto& [key, arg] : *args) {
        auto it = again->find(key);
        FUZZ_CHECK(it != again->end());
        FUZZ_CHECK(it->second.is_text == arg.is_text);
        if (arg.is_text) FUZZ_CHECK(it->second.text == arg.text);
    }
    return 0;
}
