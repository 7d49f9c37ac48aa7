// The contract on the GTK backend, in this process, on a private X desktop
// (tests/desktop's session) that every app of the process shares.
#include <chrono>
#include <cstdlib>
#include <thread>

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
