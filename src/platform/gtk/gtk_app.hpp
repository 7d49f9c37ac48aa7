#pragma once
// The Linux application shell: GTK 3 windows hosting WebKitGTK web views, a
// tray icon (StatusNotifierItem or XEmbed) and activation by a second copy.
// Only files in this folder include toolkit headers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/handle.hpp"
#include "base/identity.hpp"
#include "platform/core.hpp"

namespace quillora::platform::gtk {

// The toolkit's owners: each an alias of the one handle in base.
template <class T>
using Ref = handle<T*, g_object_unref>;
using GText = handle<char*, g_free>;
using Error = handle<GError*, g_error_free>;
using VariantRef = handle<GVariant*, g_variant_unref>;
using BytesRef = handle<GBytes*, g_bytes_unref>;
using UriRef = handle<GUri*, g_uri_unref>;
using NodeInfoRef = handle<GDBusNodeInfo*, g_dbus_node_info_unref>;
using OriginRef = handle<WebKitSecurityOrigin*, webkit_security_origin_unref>;
using UserScriptRef = handle<WebKitUserScript*, webkit_user_script_unref>;
using FontRef = handle<PangoFontDescription*, pango_font_description_free>;
using FontMetricsRef = handle<PangoFontMetrics*, pango_font_metrics_unref>;
using AttrListRef = handle<PangoAttrList*, pango_attr_list_unref>;
using FontOptionsRef = handle<cairo_font_options_t*, cairo_font_options_destroy>;

inline constexpr const char* kScheme = kBuiltinScheme;
inline constexpr const char* kSchemeHost = "app";

class GtkApp;

class WebWindow final : public WindowCore {
public:
    // Starts loading start_uri before the window around the view is built.
    WebWindow(GtkApp& app, const manifest::WindowSettings& settings, const std::string& start_uri,
              WebKitWebContext* context);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void set_fullscreen(bool on) override;
    std::optional<WorkArea> current_monitor_work_area() override;
    void set_outer_position(std::int32_t x, std::int32_t y) override;
    void set_inner_size(std::uint32_t width, std::uint32_t height) override;
    // desktop.cpp: the frame the window manager draws is taken off the inner
    // size once it is known (_NET_FRAME_EXTENTS).
    void fill_work_area(const WorkArea& area) override;
    void show() override;
    void hide() override;
    void unminimize() override;
    void focus() override;
    bool is_visible() const override;
    // placement.cpp: the frame as the last configure event left it while
    // not maximized nor full screen, or as the program last asked for it.
    std::optional<WindowFrame> frame() override { return normal_; }
    bool is_maximized() const override { return maximized_; }
    void maximize() override;
    bool alive() const override { return window_ != nullptr; }
    GtkWidget* widget() const { return window_; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer);
    // True when the view must not follow its page to `uri`: the address has
    // gone to the desktop (or nowhere) instead.
    bool keep_page_from(const std::string& uri);
    static void on_zoom_changed(GObject*, GParamSpec*, gpointer);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void answer(JSCValue* value, WebKitScriptMessageReply* reply);
    // desktop.cpp: links that ask for a new window, and the frame's extents.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer self);
    // placement.cpp
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    void note_position(std::int32_t x, std::int32_t y);
    void note_size(std::uint32_t width, std::uint32_t height);
    static gboolean on_size_timer(gpointer self);
    void size_arrived();
    void stop_waiting_for_size();
    void fit_inside_frame();
    void run_script_impl(const std::string& script) override;
    void load_uri_impl(const std::string& uri) override;
    double scale() const;

    // The splash drawn by GTK over the view until the view has painted a page
    // (splash.cpp).
    void paint_background(const manifest::Rgba8& colour);
    GtkWidget* cover_with_splash();  // the widget that holds the view
    bool watch_first_paint();
    static void on_painted(WebKitUserContentManager*, gpointer result, gpointer self);
    void uncover();
    void stop_watching_paint();
    void load_after_first_frame(const std::string& uri);
    static gboolean on_first_frame(GtkWidget*, cairo_t*, gpointer self);
    static gboolean load_start_page(gpointer self);
    void load_start_page_now();

    GtkApp& gtk_app_;
    GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels
    WebKitWebView* view_ = nullptr;
    Ref<WebKitUserContentManager> content_;
    gulong message_handler_ = 0;
    bool iconified_ = false;
    bool maximized_ = false, fullscreen_ = false;  // as the window manager last said
    std::optional<WindowFrame> normal_;
    // A size asked for while mapped, until a configure event brings it (or
    // kSizeWait has passed), and a maximize asked for meanwhile.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> awaited_size_;
    guint size_timer_ = 0;
    bool maximize_after_size_ = false;
    static constexpr guint kSizeWait = 2000;  // ms
    // The area the window with its frame should cover, until the frame is known.
    std::optional<WorkArea> fit_;
    gulong fit_handler_ = 0;
    // Origin of the document the view last committed to; the bridge reports
    // this, never the address of a load still in progress.
    std::string committed_uri_;
    GtkWidget* splash_ = nullptr;  // owned by the window; gone once the page has painted
    gulong painted_handler_ = 0;
    UserScriptRef painted_script_;
    std::string start_uri_;  // until the first frame is on screen
    guint start_load_ = 0;
};

class Activation;

// Watches for a tray host to appear; stops when destroyed.
struct TrayHostWatch {
    virtual ~TrayHostWatch() = default;
};
std::unique_ptr<TrayHostWatch> watch_for_tray_host(App& app, std::function<void(App&)> appeared);

class GtkApp final : public AppCore {
public:
    explicit GtkApp(AppConfig config);
    ~GtkApp() override;

    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::optional<manifest::Icon> default_window_icon() override;
    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override;
    std::string builtin_origin() const override;
    std::expected<void, std::string> ask_running_copy_forward(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;  // desktop.cpp
    void watch_tray_host(std::function<void(App&)> appeared) override;

    // A second copy asked us to come forward: re-open, then de-iconify,
    // raise and focus the visible windows with the launch's X timestamp
    // (0: none was carried).
    void reopen(std::uint32_t launch_time, const std::string& startup_id);

private:
    WebKitWebContext* web_context();
    std::unique_ptr<WindowCore> make_window_impl(const manifest::WindowSettings& settings) override;
    void run_loop_impl() override;
    void quit_loop_impl() override;
    void post_impl(std::function<void()> task) override;
    void watch_exit_signals_impl() override;
    void unwatch_exit_signals_impl() override;
    template <int Signo>
    static gboolean on_signal(gpointer self);

    Ref<WebKitWebContext> context_;
    // What making the web view's folders private found, for the first window to say.
    std::vector<std::string> web_folder_notes_;
    std::unique_ptr<Activation> activation_;
    std::unique_ptr<TrayHostWatch> tray_watch_;
    std::vector<guint> signal_sources_;
};

// "origin" of an address as the web engine spells it, e.g. "http://127.0.0.1:8000".
std::string origin_of(const std::string& uri);
bool is_builtin_uri(const std::string& uri);

std::expected<std::unique_ptr<Tray>, std::string> make_tray(App& app, TraySettings settings);

// After gtk_init: assistive technology hears the application's name, not its id.
void name_the_accessible_application();

// Opens an address with the desktop's program for it (file manager, browser,
// mail program), on `parent`'s display when there is one. The error says
// when no program could be found or started.
std::expected<void, std::string> show_uri(GtkWidget* parent, const std::string& uri);

// The icon's bytes copied into a pixbuf; nothing when its size and bytes disagree.
Ref<GdkPixbuf> pixbuf_of(const manifest::Icon& icon);
// The icon's PNG file decoded; nothing when it cannot be.
Ref<GdkPixbuf> pixbuf_of(const manifest::IconPng& icon);

// The receiving side lives as long as the loop; the asking side is static.
// Both are named after the data directory.
class Activation {
public:
    explicit Activation(GtkApp& app) : app_(app) {}
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;
    std::expected<void, std::string> listen(const std::filesystem::path& data_dir);
    static std::expected<void, std::string> ask_forward(const std::filesystem::path& data_dir);

private:
    static gboolean on_socket(gint fd, GIOCondition condition, gpointer self);
    std::expected<void, std::string> listen_on_bus(const std::string& bus_name);

    GtkApp& app_;
    guint registration_ = 0;
    Ref<GDBusConnection> connection_;
    std::string bus_name_;
    UniqueFd listener_;
    guint listener_source_ = 0;
};

}  // namespace quillora::platform::gtk
