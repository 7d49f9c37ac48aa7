#include "platform/gtk/bus.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

namespace quillora::platform::gtk {

bool session_bus_configured() {
    // Without an address GIO would try to autolaunch a bus for the X display,
    // leaving a daemon behind; only an existing bus is used.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return g_strcmp0(address, kNoSessionBus) != 0;
    std::string path = std::string(g_get_user_runtime_dir()) + "/bus";
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Ref<GDBusConnection> session_bus() {
    // Asked without one, GIO would autolaunch a bus and leave it running.
    if (!session_bus_configured()) return nullptr;
    return Ref<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

bool name_has_owner(GDBusConnection* bus, const char* name, int timeout_ms) {
    VariantRef reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

std::expected<void, std::string> request_name(GDBusConnection* bus, const char* name, int timeout_ms) {
    // Asked for at once, not queued: the name is ours only while we own the data directory.
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    GError* raw = nullptr;
    VariantRef reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", name, kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw));
    Error error(raw);
    if (!reply) return std::unexpected(std::string("bus name ") + name + ": " + (error ? error->message : "no reply"));
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != kPrimaryOwner && result != kAlreadyOwner)
        return std::unexpected(std::string("bus name ") + name + ": owned by another process");
    return {};
}

void release_name(GDBusConnection* bus, const char* name, int timeout_ms) {
    // The reply says nothing we act on; it is only given back.
    VariantRef reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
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
