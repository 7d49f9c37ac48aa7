// The program exactly as shipped, plus one thing the desktop tests need and
// the product must never do: once the boot has finished, the main window's
// page is sent to each address of QUILLORA_TEST_NAVIGATE (separated by
// spaces, two seconds apart), with "{api}" replaced by the backend's port.
// That tries the stand-in page at an address of the test's choosing (another
// origin, or with ?auto=zh-CN). With QUILLORA_TEST_REPORT_PAGE=1 the page
// then tells the stand-in's log where it is ("bridge resolved page-at ...").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    std::vector<std::string> scripts;
    std::istringstream addresses(target);
    for (std::string address; addresses >> address;) {
        if (auto at = address.find("{api}"); at != std::string::npos) address.replace(at, 5, origin.substr(colon + 1));
        scripts.push_back(quillora::manifest::navigation_script(address));
    }
    if (const char* report = std::getenv("QUILLORA_TEST_REPORT_PAGE"); report && *report == '1')
        scripts.emplace_back(
            "fetch('/api/bridge-log', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
            "body: JSON.stringify({outcome: 'resolved', detail: 'page-at ' + location.href})})");
    // Each once the page before it has had time to settle.
    std::thread([weak = g_app, scripts = std::move(scripts)] {
        for (const auto& script : scripts) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            auto app = weak.lock();
            if (!app) return;
            app->dispatch([app, script] {
                if (auto* window = app->window(quillora::kMainWindowLabel)) window->eval_script(script);
            });
        }
    }).detach();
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
