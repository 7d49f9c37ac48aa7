// A minimal StatusNotifierWatcher with a host, standing in for a desktop
// panel: it owns org.kde.StatusNotifierWatcher on the session bus, accepts
// item registrations and prints each as "registered {bus name} {path}".
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

GPtrArray* g_items;

// Every call gets an empty reply, and only item registrations are recorded. For example, service
// ":1.42" becomes the id ":1.42/StatusNotifierItem", while "/org/x/Item" sent by ":1.7" becomes
// ":1.7/org/x/Item".
void method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // The "&s" format borrows the string from parameters, so nothing is freed here.
        g_variant_get(parameters, "(&s)", &service);
        // The service is either a bus name (item at the usual path) or a path on the caller's connection.
        std::string name = service[0] == '/' ? sender : service;
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        std::string id = name + path;
        g_ptr_array_add(g_items, g_strdup(id.c_str()));
        std::printf("registered %s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
    }
    // Host registrations and unknown methods also end here, with the same empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The host is always reported as registered; ProtocolVersion and any other property fall through
// to int32 0.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0)
        return g_variant_new_strv(reinterpret_cast<const gchar* const*>(g_items->pdata), g_items->len);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    // This is static because the registration keeps the vtable pointer for as long as the object
    // stays registered.
    static const GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // The registration holds its own reference to the interface info, so the parsed node can be
    // released.
    g_dbus_node_info_unref(node);
}

// GLib calls this only after on_bus, so "watching" appears once the object is already registered.
void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("watching\n");
    std::fflush(stdout);
}

// This also runs if the name cannot be obtained; quitting the loop makes main return 0.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main() {
    // Created before the name is owned, because method_call appends to it; g_free releases each
    // id.
    g_items = g_ptr_array_new_with_free_func(g_free);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, loop, nullptr);
    g_main_loop_run(loop);
    return 0;
}
