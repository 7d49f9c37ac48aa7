/*
 * Dispatches the page's commands to the shell, checking who calls before anything runs.
 * open_logs_folder, quit_app and try_again pass through may_call_builtin_only; set_ui_locale
 * passes through may_call and then needs a text "locale" argument.
 */
#include "shell/commands.hpp"

#include "manifest/scripts.hpp"
#include "platform/bridge.hpp"
#include "shell/boot.hpp"
#include "shell/bridge_trust.hpp"
#include "shell/failure_page.hpp"
#include "shell/tray.hpp"

namespace quillora::shell {

platform::CommandResult handle_command(platform::App& app, const platform::Invocation& call) {
    if (call.command == manifest::kOpenLogsFolderCommand || call.command == manifest::kQuitAppCommand ||
        call.command == manifest::kTryAgainCommand) {
        if (auto allowed = may_call_builtin_only(call); !allowed) return allowed;
        if (call.command == manifest::kTryAgainCommand) return try_again(app);
        return call.command == manifest::kQuitAppCommand ? quit_app(app) : open_logs_folder(app);
    }
    // Any other name fails here, before any check of the caller.
    if (call.command != "set_ui_locale") return std::unexpected(platform::command_not_found_text(call.command));
    if (auto allowed = may_call(app, call); !allowed) return allowed;
    auto locale = platform::text_arg(call, "locale");
    // A missing or non-text "locale" returns text_arg's error, and the language stays as it was.
    if (!locale) return std::unexpected(locale.error());
    set_ui_locale(app, *locale);
    return {};
}

}  // namespace quillora::shell
