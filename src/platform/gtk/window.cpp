/*
 * Hosts a WebKit view in a GTK toplevel window and connects the view's and the window's signals to
 * the shared window logic in WindowCore. The constructor builds a content manager that injects the
 * bridge script into the top frame at document start. Script messages with replies pass through
 * on_message to answer, which hands the string to bridge_message. Response decisions, navigation
 * decisions and load failures all meet in keep_page_from, which follows, opens outside or keeps
 * the page according to navigation_requested. on_destroy clears window_, view_ and splash_, so
 * every later call checks those pointers before touching GTK.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

// One name serves both to register the handler and to build the detailed signal name, so the two
// always match.
constexpr const char* kBridgeName = kBridgeHandlerName;

}  // namespace

WebWindow::WebWindow(GtkApp& app, const manifest::WindowSettings& s, const std::string& start_uri,
                     WebKitWebContext* context)
    : WindowCore(app, std::string(s.label)), gtk_app_(app) {
    content_.reset(webkit_user_content_manager_new());
    // Injected at document start into the top frame only, so the bridge exists before page scripts
    // run and subframes never get it; answer relies on that top-frame-only rule.
    std::string script = bridge_script();
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), user_script);
    // The manager keeps the script once it is added; this drops only the local reference.
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeName, nullptr);
    // The detailed signal fires only for messages posted to this handler. Its id is kept so the
    // destructor and on_destroy can disconnect it.
    const std::string message_signal = std::string("script-message-with-reply-received::") + kBridgeName;
    message_handler_ = g_signal_connect(content_.get(), message_signal.c_str(), G_CALLBACK(on_message), this);

    // is-ephemeral gives incognito windows a view that keeps no website data.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_.get(), "is-ephemeral", s.incognito ? TRUE : FALSE, nullptr));
    auto* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, manifest::web_inspector_enabled(s) ? TRUE : FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);

    // Manifest channels are bytes from 0 to 255 and GdkRGBA wants 0.0 to 1.0: a background of
    // (255, 128, 0, 255) becomes (1.0, about 0.502, 0.0, 1.0).
    GdkRGBA background{s.background.r / 255.0, s.background.g / 255.0, s.background.b / 255.0, s.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    // With zoom hotkeys off, every zoom change is snapped back to 1.0. No user data is passed
    // because that handler needs only the view.
    if (!s.zoom_hotkeys) g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(s.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(s.width), static_cast<gint>(s.height));
    gtk_window_set_resizable(GTK_WINDOW(window_), s.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), s.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window_), s.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), s.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), s.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), s.focus ? TRUE : FALSE);
    // Every size of the same drawing: the window manager and the task bar
    // each take the one that fits their use and scale.
    GList* icons = nullptr;
    // Icons that pixbuf_of cannot turn into a pixbuf are skipped. release() hands each pixbuf's
    // reference to the list.
    for (const manifest::IconPng& icon : manifest::app_icons())
        if (auto pixbuf = pixbuf_of(icon)) icons = g_list_append(icons, pixbuf.release());
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    // The window holds the icons after set_icon_list, so the list and this code's references are
    // freed here.
    g_list_free_full(icons, g_object_unref);

    paint_background(s.background);
    gtk_container_add(GTK_CONTAINER(window_), cover_with_splash());
    // delete-event asks close_requested, so WindowCore can refuse the close. destroy runs
    // on_destroy, which nulls the widget pointers.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);

    // Requested before the window is shown, so it appears already fullscreen or maximized.
    if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    if (s.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    gtk_widget_show(GTK_WIDGET(view_));
    if (s.visible) gtk_widget_show(window_);
    // The start page goes to load_after_first_frame instead of loading here. load_uri_impl clears
    // start_uri_, so an explicit load replaces a start page that is still waiting.
    load_after_first_frame(start_uri);
}

WebWindow::~WebWindow() {
    // message_handler_ is zero if on_destroy already disconnected it, so the handler is never
    // disconnected twice.
    if (content_ && message_handler_) g_signal_handler_disconnect(content_.get(), message_handler_);
    stop_watching_paint();
    stop_waiting_for_size();
    if (window_) {
        // Removes every handler that has this object as user data, so the destroy signal from
        // gtk_widget_destroy does not run on_destroy on an object being torn down. window_ is null
        // if the widget is already gone.
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE stops GTK's default handler, which would destroy the window, so the window closes only
    // when close_requested agrees.
    return static_cast<WebWindow*>(data)->close_requested() ? FALSE : TRUE;
}

// The keys a desktop user expects of any window: Ctrl+Q quits through the
// normal exit path, Ctrl+W does what the close button does. Before the page
// sees them, like a menu accelerator would. By the key's place, not its
// symbol: in a Russian layout the Q key gives "й", and Ctrl+Q must still quit.
gboolean WebWindow::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // Only Ctrl on its own counts. Ctrl+Shift+Q or Ctrl+Alt+W leave extra bits in the default mask
    // and go to the page.
    if (modifiers != GDK_CONTROL_MASK) return FALSE;
    // What the key gives unshifted in each of the user's layouts, in layout order.
    std::vector<std::pair<gint, std::uint32_t>> by_layout;
    GdkKeymapKey* raw_keys = nullptr;
    guint* raw_keyvals = nullptr;
    gint count = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(widget));
    // keys and keyvals are parallel arrays of count entries, one for each group and level the
    // physical key produces. The handles free both.
    if (gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &raw_keys, &raw_keyvals, &count)) {
        handle<GdkKeymapKey*, g_free> keys(raw_keys);
        handle<guint*, g_free> keyvals(raw_keyvals);
        // Level 0 is the unshifted symbol.
        for (gint i = 0; i < count; ++i)
            if (keys.get()[i].level == 0) by_layout.emplace_back(keys.get()[i].group, keyvals.get()[i]);
    }
    // A stable sort by group keeps the keymap's own order inside a group. Entries (group 1 "й",
    // group 0 "q") become keysyms ["q", "й"].
    std::stable_sort(by_layout.begin(), by_layout.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> keysyms;
    for (const auto& [group, keysym] : by_layout) keysyms.push_back(keysym);
    // shortcut_letter gets the event's keyval, the per-layout symbols and the keycode; only its
    // 'q' and 'w' results are acted on here.
    const char key = shortcut_letter(event->keyval, keysyms, event->hardware_keycode);
    if (key == 'q') {
        // Exit code 0 through the app's exit path, rather than closing just this window.
        self->gtk_app_.begin_exit(0);
        return TRUE;
    }
    if (key == 'w') {
        // Same rule as the close button: the window is destroyed only if close_requested agrees.
        // The key is consumed either way, so the page never sees it.
        if (self->close_requested() && self->window_) gtk_widget_destroy(self->window_);
        return TRUE;
    }
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // The content manager outlives the widget in content_, so its message handler is disconnected
    // here. The handler is zeroed so the destructor skips it.
    if (self->content_ && self->message_handler_)
        g_signal_handler_disconnect(self->content_.get(), self->message_handler_);
    self->message_handler_ = 0;
    self->stop_watching_paint();
    self->stop_waiting_for_size();
    // After these resets every member function finds null pointers and does nothing to GTK.
    self->splash_ = nullptr;
    self->window_ = nullptr;
    self->view_ = nullptr;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Each event carries the whole new state, so the flags are recomputed instead of toggled;
    // focus() reads iconified_.
    self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // At commit the page's URI is final. A null URI becomes an empty string, and
        // committed_uri_ is what answer takes as the bridge caller.
        const char* uri = webkit_web_view_get_uri(view);
        self->committed_uri_ = uri ? uri : "";
        self->page_committed(self->committed_uri_);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // Also after a failed load: WebKit reports the failure, then the end.
        self->start_page_settled();
    }
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Ended on our own request: nothing to put back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Any reason other than the memory limit is reported as a crash.
    self->web_process_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessEnd::ExceededMemoryLimit
                                                                               : WebProcessEnd::Crashed);
}

namespace {

// The schemes WebKit may load into a frame. WebKitGTK asks about frames'
// navigations as it asks about the page's, without saying which is which:
// an address of these schemes is judged once its response shows whether the
// page itself is moving; any other (mailto:, file:) is never a frame's
// business, and is judged at once.
bool frames_may_load(std::string_view uri) {
    // The size check keeps the compare within uri. The match ignores case, so "HTTPS:" counts,
    // while the built-in scheme check below is case-sensitive.
    for (std::string_view scheme : {"http:", "https:", "about:", "data:", "blob:"})
        if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
            return true;
    const std::string builtin = std::string(kScheme) + ":";
    return uri.starts_with(builtin);
}

}  // namespace

// Returns true when the page must not move to uri. That is the case for Stay, and for OpenOutside
// even when show_uri fails; the failure goes to external_open_failed.
bool WebWindow::keep_page_from(const std::string& uri) {
    switch (navigation_requested(uri)) {
        case Navigation::Follow: return false;
        case Navigation::OpenOutside:
            if (auto shown = show_uri(window_, uri); !shown) external_open_failed(shown.error());
            return true;
        case Navigation::Stay: return true;
    }
    return true;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // FALSE lets WebKit decide as usual. Frames' responses never move the page.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        // The request as it ended, after any redirect.
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!self->keep_page_from(uri ? uri : "")) return FALSE;
        // Ignoring stops the load; on_load_failed skips the policy-interruption error this raises.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as new-window requests, keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri ? uri : "";
    if (frames_may_load(address) || !self->keep_page_from(address)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page's own load failed before anything came back (no network, no such
// host). An address outside goes where it would have gone with an answer,
// and the page stays instead of an error page. Loads stopped, replaced or
// refused above are no failure of the address.
gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    // TRUE, once keep_page_from has kept the page or opened the address outside, stops WebKit's
    // error page. A Follow returns FALSE, and WebKit shows the failure as usual.
    return static_cast<WebWindow*>(data)->keep_page_from(failing_uri ? failing_uri : "") ? TRUE : FALSE;
}

void WebWindow::on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
    // Setting 1.0 fires notify::zoom-level again, and this check ends it there.
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
    static_cast<WebWindow*>(data)->answer(value, reply);
    // TRUE tells WebKit the message was handled; answer has already replied.
    return TRUE;
}

void WebWindow::answer(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The script posts one string; anything else did not come from it.
    CommandResult result = std::unexpected(std::string(kBridgeTopFrameOnly));
    if (jsc_value_is_string(value)) {
        GText text(jsc_value_to_string(value));
        // The script reaches the top frame alone, so the view's committed
        // document is the caller.
        BridgeCaller caller{true, origin_of(committed_uri_), is_builtin_uri(committed_uri_)};
        // A null string from WebKit becomes an empty view.
        result = bridge_message(caller, text ? std::string_view(text.get()) : std::string_view());
    }
    if (!result) {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        return;
    }
    // Success replies with a JavaScript null made in the message's own context.
    Ref<JSCValue> null(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, null.get());
}

// GTK's integer scale factor for the window, or 1.0 once the window is gone.
double WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

void WebWindow::set_fullscreen(bool on) {
    if (!window_) return;
    if (on)
        gtk_window_fullscreen(GTK_WINDOW(window_));
    else
        gtk_window_unfullscreen(GTK_WINDOW(window_));
}

std::optional<WorkArea> WebWindow::current_monitor_work_area() {
    if (!window_) return std::nullopt;
    auto* display = gtk_widget_get_display(window_);
    auto* gdk_window = gtk_widget_get_window(window_);
    // A window not yet realized has no GdkWindow, so the primary monitor is used, then monitor 0.
    GdkMonitor* monitor =
        gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // The work area comes in logical pixels and is returned in device pixels: 1920x1050 at scale 2
    // gives 3840x2100.
    return WorkArea{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                    static_cast<std::uint32_t>(area.height * scale)};
}

void WebWindow::set_outer_position(std::int32_t x, std::int32_t y) {
    if (!window_) return;
    note_position(x, y);
    double s = scale();
    // The position is in device pixels and gtk_window_move takes logical ones: (301, 100) at scale
    // 2 becomes (lround(150.5) = 151, 50).
    gtk_window_move(GTK_WINDOW(window_), static_cast<gint>(std::lround(x / s)), static_cast<gint>(std::lround(y / s)));
}

void WebWindow::set_inner_size(std::uint32_t width, std::uint32_t height) {
    if (!window_) return;
    note_size(width, height);
    double s = scale();
    // A width of 0 gives 0 logical pixels, which max raises to 1, so GTK never gets a zero size.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<gint>(std::lround(width / s))),
                      std::max(1, static_cast<gint>(std::lround(height / s))));
}

void WebWindow::show() {
    if (window_) gtk_widget_show(window_);
}

void WebWindow::hide() {
    if (window_) gtk_widget_hide(window_);
    // A start page still held for the first frame is loaded now, rather than waiting on a window
    // that is no longer shown.
    load_start_page_now();
}

void WebWindow::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void WebWindow::focus() {
    // A hidden or minimized window is not raised by focus.
    if (window_ && gtk_widget_get_visible(window_) && !iconified_) gtk_window_present(GTK_WINDOW(window_));
}

bool WebWindow::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

void WebWindow::load_uri_impl(const std::string& uri) {
    // A start page still waiting for the first frame is replaced by this one.
    start_uri_.clear();
    if (view_) webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::run_script_impl(const std::string& script) {
    if (!view_) return;
    // No cancellable and no callback: the script runs and no result is awaited.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace quillora::platform::gtk
