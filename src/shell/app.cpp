#include "shell/app.hpp"

#include <cstdio>

#include "manifest/manifest.hpp"
#include "manifest/scripts.hpp"
#include "services/datadir.hpp"
#include "shell/bridge_trust.hpp"
#include "shell/claim.hpp"
#include "shell/commands.hpp"
#include "shell/failure_page.hpp"
#include "shell/run_record.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace quillora::shell {

platform::Builder assemble(BootOptions options) {
    platform::Builder builder;
    auto language = std::make_shared<InterfaceLanguage>();
    builder.manage<TrayState>(std::make_shared<TrayState>())
        .manage<BridgeState>(std::make_shared<BridgeState>())
        .manage<InterfaceLanguage>(language)
        .invoke_handler(handle_command)
        .on_window_event(on_window_event)
        .backend_origin([](platform::App& app) {
            auto bridge = app.state<BridgeState>();
            if (!bridge) return std::string();
            std::lock_guard lock(bridge->mutex);
            return bridge->backend_origin;
        })
        .failure_page([language](std::string_view message) {
            language->failure = Failure{FailureKind::PageCrashing, std::string(message)};
            return failure_page_for(*language->failure, language->chinese);
        })
        .setup([language, boot_options = std::move(options)](platform::App& app) {
            language->chinese = config_file_selects_chinese(user_data_dir() / "config.yaml");
            place_main_window(app);
            if (auto tray = install_tray(app); !tray) {
                append_desktop_log("tray failed: " + tray.error());
                app.watch_tray_host(add_tray_late);
            }
            start_boot(app, boot_options);
        });
    return builder;
}

int run_shell(BootOptions options) {
    auto app = assemble(std::move(options)).build(manifest::app_manifest());
    if (!app) {
        std::fprintf(stderr, "error while building Quillora: %s\n", app.error().c_str());
        return 1;
    }
    // The guard decides before the loop builds the window: a copy that gives
    // way ends here, having drawn nothing.
    auto claim = claim_data_dir(**app);
    if (claim && *claim == Claim::GaveWay) return 0;
    open_run_record(**app, claim.has_value());
    if (claim) {
        listen_for_reopen(**app);
        // Only the folder this copy has claimed (and checked) holds the web engine's data.
        (*app)->set_data_dir(user_data_dir());
    }
    (*app)->manage<InstanceClaim>(std::make_shared<InstanceClaim>(std::move(claim)));
    return (*app)->run(on_run_event);
}

}  // namespace quillora::shell
