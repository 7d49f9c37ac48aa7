#include "shell/window.hpp"

#include "base/identity.hpp"
#include "probes/instance.hpp"
#include "services/datadir.hpp"
#include "services/sidecars.hpp"
#include "shell/claim.hpp"
#include "shell/tray.hpp"

namespace quillora::shell {
namespace {

platform::Window* main_window(platform::App& app) { return app.window(kMainWindowLabel); }

void stop_children(platform::App& app) {
    // A copy launched from now on waits for this one to end and takes over
    // (an updater starts the new version, then quits this one). The lock is
    // held until the process ends.
    // Only a file that names this process is marked (mark_quitting checks).
    if (!app.state<QuitMark>()) {
        if (auto held = mark_quitting(user_data_dir())) app.manage(std::make_shared<QuitMark>(std::move(*held)));
    }
    // The window goes at once: the waits below may take seconds.
    if (auto* window = main_window(app)) window->hide();
    if (auto sidecars = app.state<Sidecars>()) {
        // Exit has begun: a child the boot starts from now on must not outlive us.
        sidecars->seal();
        sidecars->kill_all();
    }
}

}  // namespace

void show_main(platform::App& app) {
    auto* window = main_window(app);
    if (!window) return;
    window->show();
    window->unminimize();
    window->focus();
}

void place_main_window(platform::App& app) {
    auto* window = app.window(kMainWindowLabel);
    if (!window) return;
    window->set_fullscreen(false);
    if (auto area = window->current_monitor_work_area()) window->fill_work_area(*area);
}

void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::WebProcessEnded || event.kind == platform::WindowEventKind::Notice) {
        append_desktop_log(event.message);
        return;
    }
    event.prevent_close = true;
    // A hidden window with no tray icon could never be shown again, nor the
    // application quit.
    if (!has_tray(app)) {
        append_desktop_log("window closed without a tray icon: quitting");
        app.request_exit(0);
        return;
    }
    window.hide();
}

void on_run_event(platform::App& app, const platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEventKind::ExitRequested:
        case platform::RunEventKind::Exit:
            stop_children(app);
            if (event.kind == platform::RunEventKind::Exit) drop_tray(app);
            break;
        case platform::RunEventKind::Reopen:
            // A second launch or a click on the Dock icon asks for this; the
            // log shows that the request arrived.
            append_desktop_log(event.has_visible_windows ? "reopen requested: the window is shown already"
                                                         : "reopen requested: showing the window");
            if (!event.has_visible_windows) show_main(app);
            break;
        case platform::RunEventKind::Ready: break;
    }
}

}  // namespace quillora::shell
