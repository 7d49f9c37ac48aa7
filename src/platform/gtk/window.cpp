#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

constexpr const char* kBridgeName = "quillora";

// Runs in the top frame only, before the page's own scripts. The page gets
// window.quillora.invoke(command, args) -> Promise; failures arrive as Error.
constexpr const char* kBridgeScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillora;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const invoke = function (command, args) {
    return Promise.resolve()
      .then(() => post({ token: token, command: command, args: args === undefined || args === null ? {} : args }))
      .then(() => null, (e) => { throw new Error(e instanceof Error ? e.message : String(e)); });
  };
  Object.defineProperty(window, "quillora", { value: Object.freeze({ invoke: invoke }), enumerable: false });
})();)JS";

std::string random_token() {
    std::string token;
    for (int i = 0; i < 4; ++i) token += std::to_string(g_random_int());
    return token;
}

std::string hex_colour(const manifest::Rgba8& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    Ref<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
    GText text(jsc_value_to_string(value.get()));
    return std::string(text ? text.get() : "");
}

}  // namespace

WebWindow::WebWindow(GtkApp& app, const manifest::WindowSettings& s, const std::string& start_uri)
    : app_(app), label_(s.label) {
    token_ = random_token();

    content_.reset(webkit_user_content_manager_new());
    std::string script = kBridgeScript;
    script.replace(script.find("@TOKEN@"), 7, token_);
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeName, nullptr);
    message_handler_ = g_signal_connect(content_.get(), "script-message-with-reply-received::quillora",
                                        G_CALLBACK(on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_.get(),
                                         "is-ephemeral", s.incognito ? TRUE : FALSE, nullptr));
    auto* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, s.devtools ? TRUE : FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);

    GdkRGBA background{s.background.r / 255.0, s.background.g / 255.0, s.background.b / 255.0,
                       s.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    if (!s.zoom_hotkeys) g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
    // The first load spawns WebKit's web and network processes, whose start-up
    // is most of the time to the first painted frame; the window can be built
    // while they start.
    webkit_web_view_load_uri(view_, start_uri.c_str());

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
    if (auto icon = manifest::default_window_icon(); icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                       static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                       static_cast<int>(icon.width * 4), nullptr, nullptr));
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
    }

    // The background shows before the first paint of the page.
    Ref<GtkCssProvider> css(gtk_css_provider_new());
    std::string rule = "window { background-color: " + hex_colour(s.background) + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

    if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    if (s.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    gtk_widget_show(GTK_WIDGET(view_));
    if (s.visible) gtk_widget_show(window_);
}

WebWindow::~WebWindow() {
    if (content_ && message_handler_) g_signal_handler_disconnect(content_.get(), message_handler_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    WindowEvent event{WindowEventKind::CloseRequested};
    if (self->app_.config().window_event_handler) self->app_.config().window_event_handler(self->app_, *self, event);
    return event.prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->content_ && self->message_handler_) g_signal_handler_disconnect(self->content_.get(), self->message_handler_);
    self->message_handler_ = 0;
    self->window_ = nullptr;
    self->view_ = nullptr;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WebWindow*>(data)->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        self->committed_uri_ = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED && !self->start_page_loaded_) {
        self->start_page_loaded_ = true;
        for (const auto& script : std::exchange(self->pending_scripts_, {})) self->run_script(script);
    }
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    // A file dropped on a page that ignores the drop would otherwise replace
    // the page with the file; the shell never shows local files.
    if (g_str_has_prefix(webkit_uri_request_get_uri(request), "file:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void WebWindow::on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
    static_cast<WebWindow*>(data)->answer(value, reply);
    return TRUE;
}

void WebWindow::answer(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto fail = [&](const std::string& message) {
        webkit_script_message_reply_return_error_message(reply, message.c_str());
    };
    if (!jsc_value_is_object(value) || string_property(value, "token") != token_)
        return fail("the page bridge answers the top frame only");
    auto command = string_property(value, "command");
    if (!command) return fail("invalid command: expected a string");

    Invocation call;
    call.window_label = label_;
    call.origin = origin_of(committed_uri_);
    call.from_builtin_pages = is_builtin_uri(committed_uri_);
    call.command = std::move(*command);

    Ref<JSCValue> args(jsc_value_object_get_property(value, "args"));
    if (args && jsc_value_is_object(args.get()) && !jsc_value_is_array(args.get())) {
        GStrv keys = jsc_value_object_enumerate_properties(args.get());
        for (GStrv key = keys; key && *key; ++key) {
            CommandArg arg;
            Ref<JSCValue> item(jsc_value_object_get_property(args.get(), *key));
            if (item && jsc_value_is_string(item.get())) {
                arg.is_text = true;
                GText text(jsc_value_to_string(item.get()));
                arg.text = text ? text.get() : "";
            }
            call.args.emplace(*key, std::move(arg));
        }
        g_strfreev(keys);
    }

    CommandResult result = std::unexpected("command " + call.command + " not found");
    if (app_.config().command_handler) result = app_.config().command_handler(app_, call);
    if (!result) return fail(result.error());
    Ref<JSCValue> null(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, null.get());
}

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
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return WorkArea{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                    static_cast<std::uint32_t>(area.height * scale)};
}

void WebWindow::set_outer_position(std::int32_t x, std::int32_t y) {
    if (!window_) return;
    double s = scale();
    gtk_window_move(GTK_WINDOW(window_), static_cast<gint>(std::lround(x / s)), static_cast<gint>(std::lround(y / s)));
}

void WebWindow::set_inner_size(std::uint32_t width, std::uint32_t height) {
    if (!window_) return;
    double s = scale();
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<gint>(std::lround(width / s))),
                      std::max(1, static_cast<gint>(std::lround(height / s))));
}

void WebWindow::show() {
    if (window_) gtk_widget_show(window_);
}

void WebWindow::hide() {
    if (window_) gtk_widget_hide(window_);
}

void WebWindow::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void WebWindow::focus() {
    if (window_ && gtk_widget_get_visible(window_) && !iconified_) gtk_window_present(GTK_WINDOW(window_));
}

bool WebWindow::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

void WebWindow::eval_script(std::string script) {
    if (!view_) return;
    if (!start_page_loaded_) {
        pending_scripts_.push_back(std::move(script));
        return;
    }
    run_script(script);
}

void WebWindow::run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace quillora::platform::gtk
