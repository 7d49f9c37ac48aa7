#include "shell/window.hpp"

#include "base/identity.hpp"
#include "probes/instance.hpp"
#include "services/datadir.hpp"
#include "services/sidecars.hpp"
#include "shell/boot.hpp"
#include "shell/claim.hpp"
#include "shell/failure_page.hpp"
#include "shell/run_record.hpp"
#include "shell/tray.hpp"
#include "shell/window_state.hpp"

namespace quillora::shell {
namespace {

platform::Window* main_window(platform::App& app) { return app.window(kMainWindowLabel); }

void stop_children(platform::App& app) {
    // A copy launched from now on waits for this one to end and takes over
    // (an updater starts the new version, then quits this one). The lock is
    // held until the process ends.
    // Only a file that names this process is marked (mark_quitting checks).
    if (!app.state<QuitMark>()) {
        if (auto held = mark_quitting(user_data_dir())) {
            app.manage(std::make_shared<QuitMark>(std::move(*held)));
            // Only the copy that owns the data directory keeps its window's
            // place there: one that gave way must not overwrite it.
            if (auto* window = main_window(app)) keep_main_window_state(*window);
        }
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
    if (auto* window = app.window(kMainWindowLabel)) restore_main_window(*window);
}

void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::WebProcessEnded || event.kind == platform::WindowEventKind::Notice) {
        append_desktop_log(event.message);
        return;
    }
    event.prevent_close = true;
    // Nothing is left running that the tray could bring back.
    if (failure_page_shown(app)) {
        append_desktop_log("window closed on the failure page: quitting");
        app.request_exit(0, "the window was closed on the failure page");
        return;
    }
    // A hidden window with no tray icon could never be shown again, nor the
    // application quit.
    if (!has_tray(app)) {
        append_desktop_log("window closed without a tray icon: quitting");
        app.request_exit(0, "the window was closed without a tray icon");
        return;
    }
    if (&window == main_window(app)) keep_main_window_state(window);
    window.hide();
}

void on_run_event(platform::App& app, const platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEventKind::ExitRequested:
        case platform::RunEventKind::Exit:
            stop_children(app);
            if (event.kind == platform::RunEventKind::Exit) {
                drop_tray(app);
                close_run_record(app, event);
            }
            break;
        case platform::RunEventKind::Reopen:
            // A second launch or a click on the Dock icon asks for this; the
            // log shows that the request arrived.
            // On the failure page, launching again means trying again.
            if (failure_page_shown(app)) {
                append_desktop_log("reopen requested: trying again");
                try_again(app);
                show_main(app);
                break;
            }
            append_desktop_log(event.has_visible_windows ? "reopen requested: the window is shown already"
                                                         : "reopen requested: showing the window");
            if (!event.has_visible_windows) show_main(app);
            break;
        case platform::RunEventKind::Ready: break;
    }
}

}  // namespace quillora::shell
