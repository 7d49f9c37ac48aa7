// What the GTK backend hands to the rest of the desktop (the file manager,
// the browser, the mail program) and how its window meets the window
// manager's frame.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <utility>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";

struct FrameExtents {
    long left = 0, right = 0, top = 0, bottom = 0;
};

// What the window manager says its frame adds on each side (X pixels); it
// sets this once it has framed the window.
std::optional<FrameExtents> frame_extents(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
    Atom property = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk_window), kFrameExtents);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
    int status = XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), property, 0, 4, False, XA_CARDINAL, &type,
                                    &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
    std::optional<FrameExtents> extents;
    // Xlib hands 32-bit items back as longs.
    if (status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data) {
        auto* values = reinterpret_cast<long*>(data);
        extents = FrameExtents{values[0], values[1], values[2], values[3]};
    }
    if (data) XFree(data);
    return extents;
}

}  // namespace

// Not gtk_show_uri_on_window: given a parent window, GTK 3 launches through
// a callback that drops the error, so a desktop with no file manager or
// browser opened nothing and said nothing. GIO's own launch finds the
// default program first and says when there is none or it cannot start.
std::expected<void, std::string> show_uri(GtkWidget* parent, const std::string& uri) {
    GdkDisplay* display = parent ? gtk_widget_get_display(parent) : gdk_display_get_default();
    Ref<GdkAppLaunchContext> context(display ? gdk_display_get_app_launch_context(display) : nullptr);
    if (context) gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr, &raw))
        return {};
    Error error(raw);
    return std::unexpected("no program could open " + uri + ": " +
                           std::string(error ? error->message : "the desktop has none for it"));
}

std::expected<void, std::string> GtkApp::open_folder(const std::filesystem::path& folder) {
    GError* raw = nullptr;
    GText uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
    Error error(raw);
    if (!uri) return std::unexpected(std::string(error ? error->message : "not a local folder"));
    auto* main = dynamic_cast<WebWindow*>(window(kMainWindowLabel));
    return show_uri(main ? main->widget() : nullptr, uri.get());
}

// target=_blank and window.open: WebKit asks for a view to load the page in.
// None is given; an address the desktop has a program for goes there.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri ? uri : "";
    if (self->new_window_requested(address)) {
        if (auto shown = show_uri(self->window_, address); !shown) self->external_open_failed(shown.error());
    }
    return nullptr;
}

void WebWindow::fill_work_area(const WorkArea& area) {
    if (!window_) return;
    // Until the frame is known, the content alone covers the area.
    WindowCore::fill_work_area(area);
    fit_ = area;
    if (!fit_handler_) {
        gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
        fit_handler_ = g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property_notify), this);
    }
    fit_inside_frame();
}

gboolean WebWindow::on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event->atom == gdk_atom_intern_static_string(kFrameExtents)) self->fit_inside_frame();
    return FALSE;
}

// Once: a frame the user resizes later is theirs.
void WebWindow::fit_inside_frame() {
    if (!fit_ || !window_) return;
    auto extents = frame_extents(window_);
    if (!extents) return;
    const WorkArea area = *std::exchange(fit_, std::nullopt);
    const long width = static_cast<long>(area.width) - extents->left - extents->right;
    const long height = static_cast<long>(area.height) - extents->top - extents->bottom;
    if (width <= 0 || height <= 0) return;
    set_outer_position(area.x, area.y);
    set_inner_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace quillora::platform::gtk
