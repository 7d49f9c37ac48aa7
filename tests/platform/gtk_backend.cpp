// The contract on the GTK backend, in this process, on a private X desktop
// (tests/desktop's session) that every app of the process shares.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>

#include "base/files.hpp"
#include "support/desktop_session.hpp"
#include "engine_backend.hpp"

namespace quillora::platform::contract {
namespace {

// The desktop first: GTK reads DISPLAY when the first app is built.
class DesktopSession {
public:
    DesktopSession() : session(test::desktop::SessionOptions{.tray = false}) {
        for (const auto& [key, value] : session.env()) {
            if (key.starts_with("-"))
                ::unsetenv(key.c_str() + 1);
            else
                ::setenv(key.c_str(), value.c_str(), 1);
        }
    }
    test::desktop::Session session;
};

class GtkBackend final : private DesktopSession, public EngineBackend {
public:
    Builder::Factory factory() override { return create_app; }
    // Installed as PREFIX/bin/PROGRAM with its resources in PREFIX/<private folder>/resources.
    std::optional<std::filesystem::path> resource_dir() override {
        return (executable_path()->parent_path() / ".." / QUILLORA_PRIVATE_DIR / "resources").lexically_normal();
    }
    std::optional<WindowFrame> window_frame(App&) override {
        GList* toplevels = gtk_window_list_toplevels();
        std::optional<WindowFrame> frame;
        for (GList* at = toplevels; at && !frame; at = at->next) {
            auto* window = GTK_WINDOW(at->data);
            if (g_strcmp0(gtk_window_get_title(window), kProductName) != 0) continue;
            // Keep-above is a request to the window manager with no getter.
            frame = WindowFrame{gtk_window_get_resizable(window) != FALSE, gtk_window_get_deletable(window) != FALSE,
                                gtk_window_get_decorated(window) != FALSE, std::nullopt,
                                gtk_window_get_skip_taskbar_hint(window) == FALSE};
        }
        g_list_free(toplevels);
        return frame;
    }
    // As the window manager's close button does.
    void user_close(App&) override {
        // The window manager may not have taken the new window yet.
        for (int i = 0; i < 50 && !session.tool({"wmctrl", "-c", kProductName}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

}  // namespace

Backend& backend() {
    // Ends at exit, after every app of the process, and takes its desktop along.
    static GtkBackend instance;
    return instance;
}

}  // namespace quillora::platform::contract
