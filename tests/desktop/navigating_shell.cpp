// The program exactly as shipped, plus one thing the desktop tests need and
// the product must never do: once the boot has finished, the main window is
// sent to QUILLORA_TEST_NAVIGATE, with "{api}" replaced by the backend's port.
// That puts the stand-in page in the window at an address of the test's
// choosing (another origin, or with ?auto=zh-CN).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/identity.hpp"
#include "manifest/manifest.hpp"
#include "manifest/scripts.hpp"
#include "shell/app.hpp"
#include "shell/bridge_trust.hpp"
#include "shell/window.hpp"

namespace {

std::weak_ptr<quillora::platform::App> g_app;

void navigate_after_boot() {
    const char* target = std::getenv("QUILLORA_TEST_NAVIGATE");
    auto app = g_app.lock();
    if (!target || !app) return;
    std::string origin;
    if (auto bridge = app->state<quillora::shell::BridgeState>()) {
        std::lock_guard lock(bridge->mutex);
        origin = bridge->backend_origin;
    }
    auto colon = origin.rfind(':');
    if (colon == std::string::npos) return;
    std::string address = target;
    if (auto at = address.find("{api}"); at != std::string::npos) address.replace(at, 5, origin.substr(colon + 1));
    app->dispatch([app, address] {
        if (auto* window = app->window(quillora::kMainWindowLabel))
            window->eval_script(quillora::manifest::navigation_script(address));
    });
}

}  // namespace

int main() {
    quillora::shell::BootOptions options;
    options.on_finished = navigate_after_boot;
    auto app = quillora::shell::assemble(std::move(options)).build(quillora::manifest::app_manifest());
    if (!app) {
        std::fprintf(stderr, "error while building Quillora: %s\n", app.error().c_str());
        return 1;
    }
    g_app = *app;
    int status = (*app)->run(quillora::shell::on_run_event);
    std::fflush(nullptr);
    std::_Exit(status);
}
