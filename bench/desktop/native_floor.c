/* The least any GTK program can do before the splash is on screen: GTK
 * start-up and one window that draws the splash's look itself (background,
 * one centred upper-case line), with no web view. measure.sh times it beside
 * the shell and webview_floor.c: the shell's first frame is drawn the same
 * way, so this is the figure it aims at. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer unused) {
    (void)unused;
    cairo_set_source_rgb(cr, 0xf6 / 255.0, 0xf5 / 255.0, 0xf1 / 255.0);
    cairo_paint(cr);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, "STARTING QUILLORA\xe2\x80\xa6");
    PangoFontDescription* font =
        pango_font_description_from_string("Geist Variable,ui-sans-serif,system-ui,sans-serif");
    pango_font_description_set_absolute_size(font, 14 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_letter_spacing_new((int)(0.56 * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    int width, height;
    pango_layout_get_pixel_size(layout, &width, &height);
    cairo_set_source_rgb(cr, 0x6a / 255.0, 0x70 / 255.0, 0x6a / 255.0);
    cairo_move_to(cr, (gtk_widget_get_allocated_width(widget) - width) / 2.0,
                  (gtk_widget_get_allocated_height(widget) - height) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return TRUE;
}

static gboolean quit(gpointer unused) {
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(void) {
    if (!gtk_init_check(NULL, NULL)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, quit, NULL);
    gtk_main();
    return 0;
}
