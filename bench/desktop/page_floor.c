/* The least a WebKitGTK program can do to show a backend's page: GTK
 * start-up, one window with one web view loading the address it is given.
 * page.sh times it against the shell on the same page, with the backend
 * already up, so the shell's own share of launch-to-page can be read off. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

static gboolean quit(gpointer unused) {
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 2 || !gtk_init_check(NULL, NULL)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 876);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, quit, NULL);
    gtk_main();
    return 0;
}
