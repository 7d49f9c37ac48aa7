// A second copy asks the first to come forward: over the session bus when
// there is one (the first copy owns the application's bus name), else over
// an abstract Unix socket named after the user, whose peers must be that user.
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

constexpr const char* kBusName = "app.quillora.desktop";
constexpr const char* kObjectPath = "/app/quillora/desktop";
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
constexpr int kAskTimeoutMs = 3000;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

socklen_t socket_address(sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // Abstract: no file to clean up after a crash; the name dies with its owner.
    std::string name = std::string(1, '\0') + "quillora-desktop-" + std::to_string(::getuid());
    name.copy(address.sun_path, name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

std::optional<ucred> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer app) {
    if (g_strcmp0(method, "Activate") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no such method");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    static_cast<GtkApp*>(app)->reopen();
}

bool ask_over_bus() {
    if (!session_bus_configured()) return false;
    Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    // Our own queued claim on the name may have won if the first copy has no
    // bus; asking ourselves would not reach it.
    GVariant* owner = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kAskTimeoutMs, nullptr, nullptr);
    if (!owner) return false;
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    bool ours = g_strcmp0(unique, g_dbus_connection_get_unique_name(bus.get())) == 0;
    g_variant_unref(owner);
    if (ours) return false;

    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kBusName, kObjectPath, kInterface, "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void ask_over_socket() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    sockaddr_un address;
    socklen_t len = socket_address(address);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), len) != 0) return;
    // Anyone may squat an abstract name; only another copy of ours counts.
    auto peer = peer_of(fd.get());
    if (!peer || peer->uid != ::getuid() || peer->pid == ::getpid()) return;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kAskTimeoutMs) > 0) {
        char ack;
        [[maybe_unused]] auto n = ::recv(fd.get(), &ack, 1, 0);
    }
}

}  // namespace

bool session_bus_configured() {
    // Without an address GIO would try to autolaunch a bus for the X display,
    // leaving a daemon behind; only an existing bus is used.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    std::string path = std::string(g_get_user_runtime_dir()) + "/bus";
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Activation::Activation(GtkApp& app) : app_(app) {
    if (session_bus_configured())
        bus_owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                                    nullptr, nullptr, this, nullptr);

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address;
    socklen_t len = socket_address(address);
    // A failed bind means another copy listens already; this one is on its way out.
    if (fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), len) == 0 &&
        ::listen(fd.get(), 4) == 0) {
        listener_ = fd.release();
        listener_source_ = g_unix_fd_add(listener_, G_IO_IN, on_socket, this);
    }
}

Activation::~Activation() {
    if (registration_ && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (bus_owner_) g_bus_unown_name(bus_owner_);
    if (listener_source_) g_source_remove(listener_source_);
    if (listener_ >= 0) ::close(listener_);
}

void Activation::on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<Activation*>(data);
    static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!node) return;
    self->connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    self->registration_ = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0], &vtable,
                                                            &self->app_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

gboolean Activation::on_socket(gint listener, GIOCondition, gpointer data) {
    auto* self = static_cast<Activation*>(data);
    for (;;) {
        Fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() < 0) break;
        auto cred = peer_of(peer.get());
        if (!cred || cred->uid != ::getuid()) continue;
        char ack = 'k';
        [[maybe_unused]] auto n = ::send(peer.get(), &ack, 1, MSG_NOSIGNAL);
        self->app_.reopen();
    }
    return G_SOURCE_CONTINUE;
}

void Activation::ask_forward() {
    if (!ask_over_bus()) ask_over_socket();
}

}  // namespace quillora::platform::gtk
