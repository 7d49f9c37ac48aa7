// The splash in the window's first frame. The web engine needs its own
// processes before it can paint anything, which takes several times as long
// as a GTK window, so GTK draws the splash page's look itself over the web
// view and steps aside once the page has painted, drawn identically under it.
// Window and view keep the splash background throughout, so no frame between
// pages, or after the web process ends, shows another colour.
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "manifest/splash_look.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

using manifest::kSplashLook;

void set_source(cairo_t* cr, const manifest::Rgba8& c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// The look's generic families (ui-sans-serif, system-ui) mean nothing to
// fontconfig, which falls through them to its sans-serif face as the web
// engine does.
std::string pango_families() {
    std::string families;
    for (std::string_view family : kSplashLook.font_families) {
        if (!families.empty()) families += ',';
        families += family;
    }
    return families;
}

// The ascent and descent of the font as the web engine takes them for line
// layout: from the outlines, each rounded to a whole pixel.
std::pair<double, double> line_metrics(PangoContext* context, const PangoFontDescription* font) {
    Ref<PangoContext> outlines(pango_font_map_create_context(pango_context_get_font_map(context)));
    FontOptionsRef options(cairo_font_options_create());
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(outlines.get(), options.get());
    FontMetricsRef metrics(pango_context_get_metrics(outlines.get(), font, nullptr));
    return {std::round(double(pango_font_metrics_get_ascent(metrics.get())) / PANGO_SCALE),
            std::round(double(pango_font_metrics_get_descent(metrics.get())) / PANGO_SCALE)};
}

// The line as the page sets it, or `plain`: no kerning, no letter spacing.
PangoLayout* line_layout(GtkWidget* widget, const PangoFontDescription* font, bool plain, bool whole_pixels) {
    // A context of its own (the widget's is shared), with the screen's font options.
    Ref<PangoContext> context(gdk_pango_context_get_for_screen(gtk_widget_get_screen(widget)));
    pango_context_set_round_glyph_positions(context.get(), whole_pixels ? TRUE : FALSE);
    PangoLayout* layout = pango_layout_new(context.get());
    pango_layout_set_font_description(layout, font);
    AttrListRef attributes(pango_attr_list_new());
    if (!plain) {
        const double spacing = kSplashLook.letter_spacing_em * kSplashLook.font_px;
        pango_attr_list_insert(attributes.get(),
                               pango_attr_letter_spacing_new(static_cast<int>(std::lround(spacing * PANGO_SCALE))));
    } else {
        pango_attr_list_insert(attributes.get(), pango_attr_font_features_new("kern 0"));
    }
    pango_layout_set_attributes(layout, attributes.get());
    pango_layout_set_text(layout, kSplashLook.shown_text.data(), static_cast<int>(kSplashLook.shown_text.size()));
    return layout;
}

// The glyphs of the layout's one line, in order.
std::vector<PangoGlyphInfo*> glyphs_of(PangoLayout* layout) {
    std::vector<PangoGlyphInfo*> out;
    for (GSList* run = pango_layout_get_line_readonly(layout, 0)->runs; run; run = run->next) {
        auto* item = static_cast<PangoGlyphItem*>(run->data);
        for (int i = 0; i < item->glyphs->num_glyphs; ++i) out.push_back(&item->glyphs->glyphs[i]);
    }
    return out;
}

// As the page lays the line out: each glyph advances by its whole-pixel
// (hinted) width, kerning and letter spacing by fractions; the spacing
// follows every character, the last one too, so the width the line is
// centred by has one more than Pango puts between them; the line sits in a
// box of line_height times the font size, centred in the view, with its
// ascent and descent centred in that box.
gboolean draw_splash(GtkWidget* widget, cairo_t* cr, gpointer) {
    set_source(cr, kSplashLook.background);
    cairo_paint(cr);

    FontRef font(pango_font_description_new());
    pango_font_description_set_family(font.get(), pango_families().c_str());
    pango_font_description_set_absolute_size(font.get(), kSplashLook.font_px * PANGO_SCALE);
    Ref<PangoLayout> layout(line_layout(widget, font.get(), false, false));
    Ref<PangoLayout> outlines(line_layout(widget, font.get(), true, false));
    Ref<PangoLayout> hinted(line_layout(widget, font.get(), true, true));
    const auto [ascent, descent] = line_metrics(pango_layout_get_context(layout.get()), font.get());

    // Each glyph's hinted width less its outline width, added to the line's
    // widths (in place: the layout is ours, and is drawn as it stands now);
    // only when the layouts agree glyph for glyph.
    auto shaped = glyphs_of(layout.get()), outline = glyphs_of(outlines.get()), whole = glyphs_of(hinted.get());
    double width = 0;
    if (shaped.size() == outline.size() && shaped.size() == whole.size()) {
        for (std::size_t i = 0; i < shaped.size(); ++i)
            shaped[i]->geometry.width += whole[i]->geometry.width - outline[i]->geometry.width;
    }
    for (PangoGlyphInfo* glyph : shaped) width += double(glyph->geometry.width) / PANGO_SCALE;
    width += kSplashLook.letter_spacing_em * kSplashLook.font_px;

    const double box = kSplashLook.font_px * kSplashLook.line_height;
    const double x = (gtk_widget_get_allocated_width(widget) - width) / 2;
    const double baseline = (gtk_widget_get_allocated_height(widget) - box) / 2 + (box - ascent - descent) / 2 + ascent;
    set_source(cr, kSplashLook.ink);
    cairo_move_to(cr, x, std::floor(baseline));
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout.get(), 0));
    return FALSE;  // on_first_frame comes next
}

}  // namespace

void WebWindow::paint_background(const manifest::Rgba8& c) {
    // The window's own colour, for every frame the view does not cover.
    Ref<GtkCssProvider> css(gtk_css_provider_new());
    char rule[64];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", c.r, c.g, c.b);
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* WebWindow::cover_with_splash() {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    gtk_widget_show(overlay);
    // Without word of the first paint the cover could never go.
    if (!watch_first_paint()) return overlay;
    splash_ = gtk_drawing_area_new();
    g_signal_connect(splash_, "draw", G_CALLBACK(draw_splash), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), splash_);
    // Clicks and keys are the page's from the start.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), splash_, TRUE);
    gtk_widget_show(splash_);
    return overlay;
}

bool WebWindow::watch_first_paint() {
    const std::string handler(manifest::first_paint_script_handler());
    if (!webkit_user_content_manager_register_script_message_handler(content_.get(), handler.c_str())) return false;
    painted_handler_ =
        g_signal_connect(content_.get(), ("script-message-received::" + handler).c_str(), G_CALLBACK(on_painted), this);
    const std::string script = manifest::first_paint_script();
    painted_script_.reset(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), painted_script_.get());
    return true;
}

// The first load spawns WebKit's web and network processes, which takes
// long enough on this thread (and, beside them, on a loaded machine) to hold
// the window's first frame back by tens to hundreds of milliseconds. The
// drawn splash stands in for the page, so the load waits for it to be on
// screen; a window that is not shown loads at once.
void WebWindow::load_after_first_frame(const std::string& uri) {
    if (!splash_ || !gtk_widget_get_visible(window_)) {
        webkit_web_view_load_uri(view_, uri.c_str());
        return;
    }
    start_uri_ = uri;
    g_signal_connect(splash_, "draw", G_CALLBACK(on_first_frame), this);
}

gboolean WebWindow::on_first_frame(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_frame), data);
    // After this frame has gone out, not in the middle of drawing it.
    if (!self->start_load_) self->start_load_ = g_idle_add(load_start_page, self);
    return FALSE;
}

gboolean WebWindow::load_start_page(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->start_load_ = 0;
    self->load_start_page_now();
    return G_SOURCE_REMOVE;
}

// A window hidden before its first frame never draws one: its page (and
// every script held for it) would wait until it is shown again.
void WebWindow::load_start_page_now() {
    if (!view_ || start_uri_.empty()) return;
    if (splash_) g_signal_handlers_disconnect_by_func(splash_, reinterpret_cast<gpointer>(on_first_frame), this);
    webkit_web_view_load_uri(view_, std::exchange(start_uri_, {}).c_str());
}

void WebWindow::on_painted(WebKitUserContentManager*, gpointer, gpointer data) {
    static_cast<WebWindow*>(data)->uncover();
}

// Once: the pages that follow are painted over the same background by the
// view, and no longer need telling.
void WebWindow::uncover() {
    if (splash_) gtk_widget_destroy(std::exchange(splash_, nullptr));
    stop_watching_paint();
}

void WebWindow::stop_watching_paint() {
    if (start_load_) g_source_remove(std::exchange(start_load_, 0));
    if (!content_) return;
    if (painted_handler_) g_signal_handler_disconnect(content_.get(), std::exchange(painted_handler_, 0));
    if (painted_script_) {
        webkit_user_content_manager_remove_script(content_.get(), painted_script_.get());
        painted_script_.reset();
        webkit_user_content_manager_unregister_script_message_handler(
            content_.get(), std::string(manifest::first_paint_script_handler()).c_str());
    }
}

}  // namespace quillora::platform::gtk
