#include "platform/cocoa/strings.hpp"

namespace quillora::platform::cocoa {

NSString* ns(std::string_view text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s ?: @"";
}

std::string to_std(NSString* text) {
    if (!text) return {};
    NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    if (!bytes) return {};
    return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
}

}  // namespace quillora::platform::cocoa
