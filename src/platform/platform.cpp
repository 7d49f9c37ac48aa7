#include "platform/platform.hpp"

namespace quillora::platform {

std::expected<std::string_view, std::string> text_arg(const Invocation& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                               "`: command " + call.command + " missing required key " + std::string(key));
    }
    if (!it->second.is_text) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                               "`: invalid type: expected a string");
    }
    return std::string_view(it->second.text);
}

}  // namespace quillora::platform
