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

std::expected<std::unique_ptr<App>, std::string> Builder::build(const manifest::Manifest& manifest) && {
    if (manifest.windows.empty()) return std::unexpected(std::string("the manifest declares no window"));
    config_.manifest = &manifest;
    config_.states = std::move(states_);
    return create_app(std::move(config_));
}

}  // namespace quillora::platform
