#pragma once
// The page's commands: what each does and who may call it.
#include "platform/platform.hpp"

namespace quillora::shell {

// The interface command handler: set_ui_locale, for the main window's
// built-in pages and the backend's page only; open_logs_folder and
// quit_app (the failure page's buttons), for the built-in pages only.
platform::CommandResult handle_command(platform::App& app, const platform::Invocation& call);

}  // namespace quillora::shell
