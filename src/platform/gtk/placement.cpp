// How the GTK backend follows its window's place and size, for the program
// to keep across runs, and maximizes it through the window manager.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {

// What the program asked for stands until the window manager says otherwise:
// a window never shown has no configure event to go by.
void WebWindow::note_position(std::int32_t x, std::int32_t y) {
    WindowFrame frame = normal_.value_or(WindowFrame{});
    frame.x = x;
    frame.y = y;
    normal_ = frame;
}

// A window already mapped gets the size later, from the window manager:
// the configure events before it carry the older size.
void WebWindow::note_size(std::uint32_t width, std::uint32_t height) {
    WindowFrame frame = normal_.value_or(WindowFrame{});
    frame.width = width;
    frame.height = height;
    normal_ = frame;
    if (!window_ || !gtk_widget_get_mapped(window_)) return;
    awaited_size_ = std::pair{width, height};
    if (size_timer_) g_source_remove(size_timer_);
    size_timer_ = g_timeout_add(kSizeWait, on_size_timer, this);
}

// A maximized or full-screen window keeps the frame it had before, the one
// it returns to. The window manager may say "maximized" just after the
// configure event of the maximized size: GDK's own state is asked as well.
gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->window_) return FALSE;
    auto* window = GTK_WINDOW(self->window_);
    // Read as gtk_window_move and gtk_window_resize take them, so that a
    // frame put back lands where it was.
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    const double s = self->scale();
    const auto physical_width = static_cast<std::uint32_t>(std::lround(width * s));
    const auto physical_height = static_cast<std::uint32_t>(std::lround(height * s));
    if (self->awaited_size_) {
        const auto [want_width, want_height] = *self->awaited_size_;
        if (std::abs(static_cast<long>(physical_width) - static_cast<long>(want_width)) > 1 ||
            std::abs(static_cast<long>(physical_height) - static_cast<long>(want_height)) > 1)
            return FALSE;
        self->size_arrived();
    }
    if (self->maximized_ || self->fullscreen_ || self->iconified_ || gtk_window_is_maximized(window)) return FALSE;
    if (GdkWindow* gdk = gtk_widget_get_window(self->window_);
        gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) != 0)
        return FALSE;
    if (width <= 0 || height <= 0) return FALSE;
    self->normal_ = WindowFrame{static_cast<std::int32_t>(std::lround(x * s)),
                                static_cast<std::int32_t>(std::lround(y * s)), physical_width, physical_height};
    return FALSE;
}

// The window manager keeps as the frame to return to the one the window has
// when it is maximized: a size asked for just before and not yet applied
// would be lost, so the maximize waits for it (kSizeWait at most).
void WebWindow::maximize() {
    if (!window_) return;
    if (awaited_size_) {
        maximize_after_size_ = true;
        return;
    }
    gtk_window_maximize(GTK_WINDOW(window_));
}

// The size came, or the window manager did not give it in time.
void WebWindow::size_arrived() {
    awaited_size_.reset();
    if (size_timer_) g_source_remove(std::exchange(size_timer_, 0));
    if (std::exchange(maximize_after_size_, false) && window_) gtk_window_maximize(GTK_WINDOW(window_));
}

gboolean WebWindow::on_size_timer(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->size_timer_ = 0;
    self->size_arrived();
    return G_SOURCE_REMOVE;
}

void WebWindow::stop_waiting_for_size() {
    if (size_timer_) g_source_remove(std::exchange(size_timer_, 0));
    awaited_size_.reset();
    maximize_after_size_ = false;
}

}  // namespace quillora::platform::gtk
