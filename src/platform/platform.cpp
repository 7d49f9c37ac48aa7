/*
 * Reads one required text argument from an invocation's JSON arguments. The arguments are parsed
 * on every call, and each failure becomes an error that names the command and the key.
 */
#include "platform/platform.hpp"

#include "platform/bridge.hpp"

namespace quillora::platform {

std::expected<std::string, std::string> text_arg(const Invocation& call, std::string_view key) {
    auto args = parse_bridge_args(call.args_json);
    if (!args) return std::unexpected("invalid args for command `" + call.command + "`: " + args.error());
    auto it = args->find(key);
    // A missing key "path" for command "open" gives "invalid args `path` for command `open`:
    // command open missing required key path".
    if (it == args->end()) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                               "`: command " + call.command + " missing required key " + std::string(key));
    }
    // A present key holding a non-string JSON value, such as a number or null, is refused rather
    // than converted.
    if (!it->second.is_text) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                               "`: invalid type: expected a string");
    }
    return std::move(it->second.text);
}

}  // namespace quillora::platform
