#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/files.hpp"
#include "platform/gtk/bus.hpp"
#include "platform/gtk/cache_dir.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform {
namespace gtk {
namespace {

// Built-in pages come straight out of the executable; the static bytes need
// no copy and no release.
void serve_builtin(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    GText host;
    if (UriRef uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)); uri)
        host.reset(g_strdup(g_uri_get_host(uri.get())));
    auto asset =
        (host && g_strcmp0(host.get(), kSchemeHost) == 0 && path) ? manifest::asset_lookup(path) : std::nullopt;
    if (!asset) {
        Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    Ref<GInputStream> stream(
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(asset->bytes.size()),
                                     std::string(asset->mime).c_str());
}

struct Task {
    std::function<void()> fn;
};

// A render node we may open is what WebKit's DMA-BUF renderer needs to put a
// GPU to work; the primary node alone is not enough.
bool gpu_render_node_present() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        std::string path = std::string("/dev/dri/") + name;
        if (::access(path.c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

// Without a GPU the DMA-BUF renderer still runs, on software GL in both the
// web process and ours, and the first frame reaches the screen about 100 ms
// later than with shared-memory frames (bench/desktop). It must be decided
// before the first web context exists, and an explicit choice in the
// environment is left alone.
void choose_renderer() {
    if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
    if (!gpu_render_node_present()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}

// Without a session bus, GIO autolaunches one for the X display as soon as
// anything in the process asks for it (GTK's accessibility bridge, WebKit's
// accessibility in its web process, dconf), and the accessibility bus with
// it: dbus-launch, two dbus-daemons and the AT-SPI helpers, all left running
// after we end. An address that leads nowhere stops every such attempt at
// once (session_bus_configured knows it for ours); with no bus there is no
// screen reader to reach either. The services never see these: they get the
// environment main() began with.
void keep_off_the_bus() {
    if (session_bus_configured()) return;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
}

gboolean run_task(gpointer data) {
    std::unique_ptr<Task> task(static_cast<Task*>(data));
    task->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

Ref<GdkPixbuf> pixbuf_of(const manifest::IconPng& icon) {
    Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    // Closed whatever the write did: a loader must never be dropped open.
    bool written = gdk_pixbuf_loader_write(loader.get(), icon.png.data(), icon.png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != static_cast<int>(icon.width) ||
        gdk_pixbuf_get_height(pixbuf) != static_cast<int>(icon.height))
        return nullptr;
    return Ref<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

std::string origin_of(const std::string& uri) {
    if (uri.empty()) return {};
    OriginRef origin(webkit_security_origin_new_for_uri(uri.c_str()));
    if (!origin) return {};
    GText text(webkit_security_origin_to_string(origin.get()));
    return text ? std::string(text.get()) : std::string();
}

bool is_builtin_uri(const std::string& uri) {
    return uri.starts_with(std::string(kScheme) + "://" + kSchemeHost + "/");
}

GtkApp::GtkApp(AppConfig config) : AppCore(std::move(config)) {}

GtkApp::~GtkApp() {
    activation_.reset();
    tray_watch_.reset();
    windows_.clear();
    context_.reset();
}

// One web context for the app's windows, made with the first: by then the
// program has named the data directory. Its website data and cache go to
// folders of our own, never to the working directory (where WebKit puts
// them when it finds no usable home folder), and only this user may read
// them (the cache holds the backend's pages): made 0700 before WebKit makes
// them its way, narrowed when they exist open to others. Without a data
// directory, or without such folders, nothing is kept on disk.
WebKitWebContext* GtkApp::web_context() {
    if (context_) return context_.get();
    Ref<WebKitWebsiteDataManager> manager;
    const std::filesystem::path data = data_dir().empty() ? data_dir() : data_dir() / "webkit";
    const std::filesystem::path cache =
        data_dir().empty() ? data_dir()
                           : freedesktop_cache_dir(g_getenv("XDG_CACHE_HOME"), g_getenv("HOME"), data_dir()) / "webkit";
    bool private_folders = !data_dir().empty();
    for (const auto& folder : {data, cache}) {
        if (!private_folders) break;
        auto made = open_private_dir(folder, Privacy::Narrowed, Create::WithParents);
        if (!made) {
            web_folder_notes_.push_back("web view folder " + made.error() + ": website data kept in memory only");
            private_folders = false;
        } else if (made->narrowed) {
            web_folder_notes_.push_back("web view folder " + folder.string() + " was open to others: made private");
        }
    }
    if (!private_folders) {
        manager.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr));
    }
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_register_uri_scheme(context_.get(), kScheme, serve_builtin, nullptr, nullptr);
    // Local: pages from the network can neither load nor navigate to the
    // built-in pages, which the bridge trusts more.
    webkit_security_manager_register_uri_scheme_as_local(webkit_web_context_get_security_manager(context_.get()),
                                                         kScheme);
    return context_.get();
}

std::unique_ptr<WindowCore> GtkApp::make_window_impl(const manifest::WindowSettings& settings) {
    auto window = std::make_unique<WebWindow>(*this, settings, start_uri(settings), web_context());
    // Said by the window the folders were made for: the program logs what its windows say.
    for (auto& note : std::exchange(web_folder_notes_, {})) window->notice(std::move(note));
    return window;
}

void GtkApp::run_loop_impl() {
    gtk_main();
    activation_.reset();
    tray_watch_.reset();
}

void GtkApp::quit_loop_impl() { gtk_main_quit(); }

void GtkApp::post_impl(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, nullptr);
}

// One handler per signal: the log says which one ended the run.
template <int Signo>
gboolean GtkApp::on_signal(gpointer data) {
    static_cast<GtkApp*>(data)->begin_exit(0, exit_signal_text(Signo));
    return G_SOURCE_CONTINUE;
}

void GtkApp::watch_exit_signals_impl() {
    signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_signal<SIGTERM>, this));
    signal_sources_.push_back(g_unix_signal_add(SIGINT, on_signal<SIGINT>, this));
    signal_sources_.push_back(g_unix_signal_add(SIGHUP, on_signal<SIGHUP>, this));
}

void GtkApp::unwatch_exit_signals_impl() {
    for (guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
}

std::expected<std::filesystem::path, std::string> GtkApp::resource_dir() {
    auto exe = executable_path();
    if (!exe) return std::unexpected(exe.error());
    return (exe->parent_path() / ".." / QUILLORA_PRIVATE_DIR / "resources").lexically_normal();
}

std::optional<manifest::Icon> GtkApp::default_window_icon() { return manifest::default_window_icon(); }

std::expected<std::unique_ptr<Tray>, std::string> GtkApp::create_tray(TraySettings settings) {
    return make_tray(*this, std::move(settings));
}

std::string GtkApp::builtin_origin() const { return origin_of(std::string(kScheme) + "://" + kSchemeHost + "/"); }

std::expected<void, std::string> GtkApp::ask_running_copy_forward(const std::filesystem::path& data_dir) {
    return Activation::ask_forward(data_dir);
}

std::expected<void, std::string> GtkApp::listen_for_reopen(const std::filesystem::path& data_dir) {
    if (!activation_) activation_ = std::make_unique<Activation>(*this);
    return activation_->listen(data_dir);
}

void GtkApp::watch_tray_host(std::function<void(App&)> appeared) {
    tray_watch_ = watch_for_tray_host(*this, std::move(appeared));
}

// GTK's accessible root, which assistive technology announces as the
// application, takes its name from the program name: here the application
// id, which WM_CLASS needs. It gets the application's name instead.
void name_the_accessible_application() {
    AtkObject* root = atk_get_root();
    if (!root) return;
    ATK_OBJECT_GET_CLASS(root)->get_name = [](AtkObject*) -> const gchar* { return g_get_application_name(); };
}

}  // namespace gtk

std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config) {
    // Before GTK starts threads of its own: the environment is not thread-safe.
    gtk::choose_renderer();
    gtk::keep_off_the_bus();
    // WM_CLASS (name and class) is the application id, which the launcher
    // names as its StartupWMClass and the installed icons carry. The class
    // is set after start-up, which would otherwise derive it from the name.
    const std::string id = config.manifest ? std::string(config.manifest->identifier) : std::string();
    if (!id.empty()) g_set_prgname(id.c_str());
    // The name the desktop shows for the application.
    if (config.manifest) g_set_application_name(std::string(config.manifest->product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("failed to initialize GTK (no display?)"));
    if (!id.empty()) gdk_set_program_class(id.c_str());
    gtk::name_the_accessible_application();
    // The window's colours are fixed; a dark system theme must not reach it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

    return std::make_shared<gtk::GtkApp>(std::move(config));
}

}  // namespace quillora::platform
