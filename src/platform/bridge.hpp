#pragma once
// The page bridge as every backend shares it: the script the top frame gets,
// the message it posts, the rejection texts, and the reader of the
// arguments. Pure functions, no toolkit: the fuzz targets call them directly.
//
// The page serialises the arguments itself (inside a try/catch, so a value
// that cannot be cloned rejects the promise in the page) and posts one
// string: "<token>\n<command>\n<arguments as a JSON object>". The native side
// never walks a page object.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace quillora::platform {

// Largest serialised arguments accepted, in bytes.
inline constexpr std::size_t kMaxBridgeArgsBytes = std::size_t{64} * 1024;

// Rejection texts.
inline constexpr std::string_view kBridgeTopFrameOnly = "the page bridge answers the top frame only";
inline constexpr std::string_view kBridgeBadCommand = "invalid command: expected a string";
std::string bridge_args_too_large_text();
std::string command_not_found_text(std::string_view command);

// A flat JSON object: string values become text arguments; numbers, booleans,
// null, arrays and objects become non-text ones (nested values are skipped,
// to a bounded depth). A lone surrogate, bytes that are not UTF-8, a
// duplicate key or anything that is not one object is an error.
std::expected<CommandArgs, std::string> parse_bridge_args(std::string_view json);
// The other way round, for callers that build arguments natively (non-text
// arguments become null).
std::string serialize_bridge_args(const CommandArgs& args);
// One text argument, read from a call's serialised arguments; the shell's own
// error for unreadable arguments and for a missing or non-text one.
std::expected<std::string, std::string> text_arg(const Invocation& call, std::string_view key);

// The script injected into the top frame before the page's own scripts; it
// defines window.quillora.invoke(command, args) -> Promise. WebKit on both
// platforms delivers the post to the message handler kBridgeHandlerName
// (base/identity.hpp), which answers with a reply.
std::string bridge_script(std::string_view token);
// A fresh per-window token, known only to the script of that window's top frame.
std::string new_bridge_token();

struct BridgeMessage {
    std::string_view token, command, args_json;
};
// Splits a posted message; nothing when it is not in the bridge's shape.
std::optional<BridgeMessage> split_bridge_message(std::string_view message);

}  // namespace quillora::platform
