#pragma once
// The program speaks UTF-8 bytes, AppKit speaks NSString: every crossing goes
// through these two.
#import <Foundation/Foundation.h>

#include <string>
#include <string_view>

namespace quillora::platform::cocoa {

NSString* ns(std::string_view text);

// The one way from NSString to bytes: never NULL (UTF8String is, for a lone
// surrogate); what cannot be encoded is replaced.
std::string to_std(NSString* text);

}  // namespace quillora::platform::cocoa
