#pragma once
// The calls the GTK backend makes on the session bus by hand. Each has a time
// limit, and none starts a bus: without one configured they do nothing.
#include <expected>
#include <functional>
#include <string>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {

// True when a session bus exists already (never autolaunched).
bool session_bus_configured();
// The address we set when there is none, so that nothing autolaunches one:
// a path that cannot exist.
inline constexpr const char* kNoSessionBus = "unix:path=/dev/null/quillora-no-session-bus";

// The session bus when one exists already (session_bus_configured); null
// otherwise, or when it cannot be reached.
Ref<GDBusConnection> session_bus();

// Whether `name` has an owner now; false too when the bus gives no answer
// within `timeout_ms`.
bool name_has_owner(GDBusConnection* bus, const char* name, int timeout_ms);

// Asks for `name` at once (never queued). Error: "bus name {name}: {why}",
// "owned by another process" when another connection holds it.
std::expected<void, std::string> request_name(GDBusConnection* bus, const char* name, int timeout_ms);
void release_name(GDBusConnection* bus, const char* name, int timeout_ms);

// Calls `appeared` on the main loop whenever `name` gets an owner on the
// session bus (at once when it has one already), until destroyed.
class NameWatch {
public:
    NameWatch(const char* name, std::function<void()> appeared);
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

private:
    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);

    std::function<void()> appeared_;
    guint watch_ = 0;
};

}  // namespace quillora::platform::gtk
