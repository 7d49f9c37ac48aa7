#pragma once
// Who may call the interface's commands through the page bridge: the main
// window only, and there only the built-in pages, or the backend's own
// origin once the boot has sent the window there.
#include <mutex>
#include <string>

#include "platform/platform.hpp"

namespace quillora::shell {

// The trusted origin of the backend's page, once the boot has sent the
// window there. Managed state.
struct BridgeState {
    std::mutex mutex;
    std::string backend_origin;
};

// Decided before any argument is read. The error names what was refused.
platform::CommandResult may_call(platform::App& app, const platform::Invocation& call);
// The commands of the shell's own pages (the failure page's buttons): the
// main window's built-in pages only, never the backend's origin.
platform::CommandResult may_call_builtin_only(const platform::Invocation& call);

}  // namespace quillora::shell
