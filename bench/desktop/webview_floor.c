/* The least a WebKitGTK program can do before the splash is on screen: GTK
 * start-up, one window with one web view, the splash's look loaded from a
 * string. measure.sh times it with splash_probe next to the shell, so the
 * shell's own share of the launch time can be read off the difference. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{height:100%;margin:0;background:#f6f5f1;color:#6a706a;"
    "font:14px/1.4 ui-sans-serif,system-ui,sans-serif;letter-spacing:.04em}"
    "main{min-height:100%;display:flex;align-items:center;justify-content:center;text-transform:uppercase}"
    "</style></head><body><main>Starting Quillora\xe2\x80\xa6</main></body></html>";

static gboolean quit(gpointer unused) {
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(void) {
    if (!gtk_init_check(NULL, NULL)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    GdkRGBA background = {0xf6 / 255.0, 0xf5 / 255.0, 0xf1 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, quit, NULL);
    gtk_main();
    return 0;
}
