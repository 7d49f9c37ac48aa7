#include "shell/bridge_trust.hpp"

#include "base/identity.hpp"

namespace quillora::shell {

platform::CommandResult may_call(platform::App& app, const platform::Invocation& call) {
    if (call.window_label != kMainWindowLabel)
        return std::unexpected("command " + call.command + " not allowed on window " + call.window_label);
    bool trusted = call.from_builtin_pages;
    if (!trusted) {
        if (auto bridge = app.state<BridgeState>()) {
            std::lock_guard lock(bridge->mutex);
            trusted = !bridge->backend_origin.empty() && call.origin == bridge->backend_origin;
        }
    }
    if (!trusted) return std::unexpected("command " + call.command + " not allowed for origin " + call.origin);
    return {};
}

platform::CommandResult may_call_builtin_only(const platform::Invocation& call) {
    if (call.window_label != kMainWindowLabel)
        return std::unexpected("command " + call.command + " not allowed on window " + call.window_label);
    if (!call.from_builtin_pages)
        return std::unexpected("command " + call.command + " not allowed for origin " + call.origin);
    return {};
}

}  // namespace quillora::shell
