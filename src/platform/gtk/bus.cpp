#include "platform/gtk/bus.hpp"

#include <utility>

namespace quillora::platform::gtk {

Ref<GDBusConnection> session_bus() {
    // Asked without one, GIO would autolaunch a bus and leave it running.
    if (!session_bus_configured()) return nullptr;
    return Ref<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

bool name_has_owner(GDBusConnection* bus, const char* name, int timeout_ms) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

NameWatch::NameWatch(const char* name, std::function<void()> appeared) : appeared_(std::move(appeared)) {
    if (session_bus_configured())
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, nullptr, this,
                                  nullptr);
}

NameWatch::~NameWatch() {
    if (watch_) g_bus_unwatch_name(watch_);
}

void NameWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<NameWatch*>(self)->appeared_();
}

}  // namespace quillora::platform::gtk
