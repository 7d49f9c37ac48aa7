// A second copy asks the first to come forward: over the session bus when
// there is one (the first copy owns a bus name), else over a Unix socket in a
// folder only this user may enter ("run" in the data directory), whose peers
// must also be the same user. The bus name is derived from the data
// directory's canonical path and the socket lies inside it, so a home reached
// through a link finds the same copy, and copies on different data
// directories never reach each other. The copy that owns the data directory
// listens on both.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkx.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "platform/gtk/bus.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

constexpr const char* kObjectPath = "/app/quillora/desktop";
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
constexpr int kAskTimeoutMs = 3000;
// The owner binds its listener just after it passes the guard; a copy that
// found it there may be a moment early.
constexpr auto kConnectPatience = std::chrono::seconds(2);
constexpr std::size_t kMaxRequest = 512;

constexpr const char* kSocketName = "bring-forward.sock";

struct Channel {
    std::filesystem::path folder;  // private to this user; holds kSocketName
    std::string bus_name;
};

Channel channel_for(const std::filesystem::path& data_dir) {
    std::string path;
    if (char* real = ::realpath(data_dir.c_str(), nullptr)) {
        path = real;
        ::free(real);
    } else {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(data_dir, ec);
        path = (ec ? data_dir : absolute).lexically_normal().string();
    }
    GText sum(
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(path.data()), path.size()));
    std::string key(sum.get(), 16);
    return {std::filesystem::path(path) / "run", std::string(kAppId) + ".d" + key};
}

// The socket's folder: a real folder of this user's that nobody else may
// enter, list or write, so no other user can bind or swap the socket.
std::expected<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder, bool create) {
    auto opened = open_private_dir(folder, Privacy::Closed, create ? Create::Folder : Create::No);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->fd);
}

// Through the folder's descriptor: the path stays short whatever the data
// directory's length, and names exactly the folder that was checked.
socklen_t socket_address(const UniqueFd& folder, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string name = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + kSocketName;
    name.copy(address.sun_path, std::min(name.size(), sizeof address.sun_path - 1));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

// The bring-forward listener, bound in the checked folder; errno on failure.
std::expected<UniqueFd, int> listen_in(const UniqueFd& folder) {
    auto fd = make_socket(AF_UNIX, SOCK_STREAM, /*nonblocking=*/true);
    if (!fd) return std::unexpected(fd.error());
    sockaddr_un address;
    socklen_t len = socket_address(folder, address);
    // This copy owns the data directory now: a socket left there is a
    // crashed owner's, and the folder lets nobody else put one.
    (void)::unlinkat(folder.get(), kSocketName, 0);
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&address), len) != 0) return std::unexpected(errno);
    if (::listen(fd->get(), 16) != 0) return std::unexpected(errno);
    return std::move(*fd);
}

std::optional<ucred> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred;
}

// The launcher's startup-notification id, which carries the time of the
// user's action that started this copy ("..._TIME<n>").
std::string own_startup_id() {
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
    const char* id = gdk_x11_display_get_startup_notification_id(display);
    return id ? id : "";
}

std::uint32_t time_of_startup_id(const std::string& id) {
    auto at = id.rfind("_TIME");
    if (at == std::string::npos) return 0;
    std::uint64_t value = 0;
    std::size_t i = at + 5;
    for (; i < id.size() && i < at + 16 && id[i] >= '0' && id[i] <= '9'; ++i) value = value * 10 + (id[i] - '0');
    if (i != id.size() || value > UINT32_MAX) return 0;
    return static_cast<std::uint32_t>(value);
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer app) {
    if (g_strcmp0(method, "Activate") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
        return;
    }
    std::string startup_id;
    GVariant* raw = nullptr;
    g_variant_get(parameters, "(@a{sv})", &raw);
    if (VariantRef data(raw); data) {
        const gchar* id = nullptr;
        if (g_variant_lookup(data.get(), "desktop-startup-id", "&s", &id) && id && std::strlen(id) < kMaxRequest)
            startup_id = id;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    static_cast<GtkApp*>(app)->reopen(time_of_startup_id(startup_id), startup_id);
}

bool ask_over_bus(const Channel& channel, const std::string& startup_id) {
    Ref<GDBusConnection> bus = session_bus();
    if (!bus || !name_has_owner(bus.get(), channel.bus_name.c_str(), kAskTimeoutMs)) return false;

    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (!startup_id.empty())
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
    VariantRef reply(g_dbus_connection_call_sync(bus.get(), channel.bus_name.c_str(), kObjectPath, kInterface,
                                                 "Activate", g_variant_new("(a{sv})", &data), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, nullptr));
    return static_cast<bool>(reply);
}

// Bounded at every step: a full backlog, a stopped or wedged first copy, or
// a stale socket must never hang this launch.
std::expected<void, std::string> ask_over_socket(const Channel& channel, const std::string& startup_id) {
    const Deadline give_up(kConnectPatience);
    // The owner makes the folder just after its guard, as it binds.
    std::error_code ec;
    while (!std::filesystem::exists(channel.folder, ec) && !give_up.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto folder = open_private_folder(channel.folder, false);
    if (!folder) return std::unexpected(folder.error());
    const std::string where = (channel.folder / kSocketName).string();
    sockaddr_un address;
    socklen_t len = socket_address(*folder, address);
    UniqueFd fd;
    for (;;) {
        auto made = make_socket(AF_UNIX, SOCK_STREAM, /*nonblocking=*/true);
        if (!made) return std::unexpected(where + ": " + system_error_text(made.error()));
        fd = std::move(*made);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), len) == 0) break;
        const int error = errno;
        // Not there yet (it binds just after passing the guard), or its
        // backlog is full (EAGAIN): try again until the patience runs out.
        const bool retry = error == ECONNREFUSED || error == ENOENT || error == EAGAIN || error == EINTR;
        if (!retry || give_up.expired()) return std::unexpected(where + ": " + system_error_text(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto peer = peer_of(fd.get());
    if (!peer || peer->uid != ::getuid() || peer->pid == ::getpid())
        return std::unexpected(where + ": held by a process that is not a copy of this user's");
    std::string request = startup_id + "\n";
    if (request.size() > kMaxRequest) request = "\n";
    // The owner answers whether or not the request has arrived yet, and may
    // have answered and closed before it was sent: the answer decides.
    const bool sent =
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const int send_error = sent ? 0 : errno;
    pollfd p{fd.get(), POLLIN, 0};
    char ack = 0;
    if (::poll(&p, 1, kAskTimeoutMs) > 0 && ::recv(fd.get(), &ack, 1, MSG_DONTWAIT) == 1) return {};
    if (send_error != 0) return std::unexpected(where + ": " + system_error_text(send_error));
    return std::unexpected(where + ": the running copy did not answer within " + std::to_string(kAskTimeoutMs / 1000) +
                           " s");
}

// The X server's time now, for a request that carried no launch time: it is
// later than the focused window's last user action, so the window manager's
// focus-stealing prevention lets the raise through.
std::uint32_t server_time(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return GDK_CURRENT_TIME;
    // Without property-change events the call below would wait forever.
    gdk_window_set_events(gdk_window,
                          static_cast<GdkEventMask>(gdk_window_get_events(gdk_window) | GDK_PROPERTY_CHANGE_MASK));
    return gdk_x11_get_server_time(gdk_window);
}

void bring_forward(GtkWidget* window, std::uint32_t launch_time) {
    if (!window || !gtk_widget_get_visible(window)) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    std::uint32_t time = launch_time ? launch_time : server_time(window);
    if (auto* gdk_window = gtk_widget_get_window(window); gdk_window && GDK_IS_X11_WINDOW(gdk_window) && time)
        gdk_x11_window_set_user_time(gdk_window, time);
    gtk_window_present_with_time(GTK_WINDOW(window), time);
}

}  // namespace

void GtkApp::reopen(std::uint32_t launch_time, const std::string& startup_id) {
    AppCore::reopen();
    // Re-open shows a hidden window; a covered or minimized one comes
    // forward only here, as a second launch on macOS activates the application.
    for (auto& w : windows_)
        if (w->alive()) bring_forward(static_cast<WebWindow&>(*w).widget(), launch_time);
    // The launcher shows feedback until the launch it started is complete;
    // the copy that gave way never completed it.
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
}

std::expected<void, std::string> Activation::listen(const std::filesystem::path& data_dir) {
    const Channel channel = channel_for(data_dir);
    std::string failures;

    if (!listener_) {
        if (auto folder = open_private_folder(channel.folder, true); !folder) {
            failures = folder.error();
        } else if (auto listener = listen_in(*folder); !listener) {
            failures = (channel.folder / kSocketName).string() + ": " + system_error_text(listener.error());
        } else {
            listener_ = std::move(*listener);
            listener_source_ = g_unix_fd_add(listener_.get(), G_IO_IN, on_socket, this);
        }
    }
    if (session_bus_configured() && !registration_) {
        if (auto bus = listen_on_bus(channel.bus_name); !bus) failures += (failures.empty() ? "" : "; ") + bus.error();
    }
    if (!failures.empty()) return std::unexpected(failures);
    return {};
}

std::expected<void, std::string> Activation::listen_on_bus(const std::string& bus_name) {
    connection_ = session_bus();
    // A bus that cannot be reached is one no other copy reaches either: the
    // socket serves alone.
    if (!connection_) return {};

    static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
    NodeInfoRef node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    registration_ = g_dbus_connection_register_object(connection_.get(), kObjectPath, node->interfaces[0], &vtable,
                                                      &app_, nullptr, nullptr);

    if (auto owned = request_name(connection_.get(), bus_name.c_str(), kAskTimeoutMs); !owned) return owned;
    bus_name_ = bus_name;
    return {};
}

Activation::~Activation() {
    if (connection_ && !bus_name_.empty()) release_name(connection_.get(), bus_name_.c_str(), 1000);
    if (registration_ && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    // The watch goes before the descriptor it watches closes.
    if (listener_source_) g_source_remove(listener_source_);
}

gboolean Activation::on_socket(gint listener, GIOCondition, gpointer data) {
    auto* self = static_cast<Activation*>(data);
    for (;;) {
        auto accepted = accept_connection(listener, /*nonblocking=*/true);
        if (!accepted) break;
        UniqueFd peer = std::move(*accepted);
        auto cred = peer_of(peer.get());
        if (!cred || cred->uid != ::getuid()) continue;
        // The asking copy writes its request before it waits for the answer;
        // whatever has not arrived yet is not waited for.
        char buffer[kMaxRequest];
        ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        std::string startup_id;
        if (n > 0) {
            std::string_view text(buffer, static_cast<std::size_t>(n));
            if (auto end = text.find('\n'); end != std::string_view::npos) {
                text = text.substr(0, end);
                if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) startup_id = text;
            }
        }
        char ack = 'k';
        [[maybe_unused]] auto sent = ::send(peer.get(), &ack, 1, MSG_NOSIGNAL);
        self->app_.reopen(time_of_startup_id(startup_id), startup_id);
    }
    return G_SOURCE_CONTINUE;
}

std::expected<void, std::string> Activation::ask_forward(const std::filesystem::path& data_dir) {
    const Channel channel = channel_for(data_dir);
    const std::string startup_id = own_startup_id();
    if (ask_over_bus(channel, startup_id)) return {};
    return ask_over_socket(channel, startup_id);
}

}  // namespace quillora::platform::gtk
