// GtkStatusIcon is deprecated in GTK 3 but is the only way to reach an XEmbed
// tray, which is also the only Linux tray that reports plain clicks.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"
#include "platform/gtk/bus.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace quillora::platform::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIconDirPrefix = "quillora-tray-";

// One of this user's folders that nobody else may write to: in a folder
// others can write, they could plant or swap what we write and what we remove.
bool private_folder_at(const fs::path& path) { return open_private_dir(path, Privacy::Unwritable).has_value(); }

// Where icon files go: the user's runtime directory, which is private to the
// user and emptied at log-out; else the folder the program named; neither
// when it is not private (then the icon goes without files).
fs::path icon_root(const fs::path& fallback) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime && g_path_is_absolute(runtime) && private_folder_at(runtime)) return runtime;
    if (!fallback.empty() && private_folder_at(fallback)) return fallback;
    return {};
}

// A folder "quillora-tray-{pid}" whose process is gone was left by a copy
// that did not end normally; ours can only be such a left-over too.
void remove_stale_icon_dirs(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kIconDirPrefix)) continue;
        std::string digits = name.substr(kIconDirPrefix.size());
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        const auto alive = send_signal(pid, 0);
        const bool gone = pid == ::getpid() || (!alive && alive.error() == ESRCH);
        // Only folders we made: not a file or a link of that name, and not
        // another user's folder (which root could otherwise remove).
        if (!gone || !open_private_dir(it->path(), Privacy::Owned)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

bool save_png(GdkPixbuf* pixbuf, const fs::path& file) {
    return gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
}

// The StatusNotifierItem hosts' registry.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

bool status_notifier_watcher_present() {
    auto bus = session_bus();
    return bus && name_has_owner(bus.get(), kStatusNotifierWatcher, 1000);
}

bool xembed_tray_present() {
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// A menu held by a reference of our own: destroying it first takes it off
// whatever it is attached to, then the reference goes.
void destroy_menu(GtkWidget* menu) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}
using MenuRef = handle<GtkWidget*, destroy_menu>;

// The part both hosts share: the settings and the menu built from them.
class TrayBase : public Tray {
public:
    TrayBase(App& app, TraySettings settings) : app_(app), settings_(std::move(settings)) {}

    std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) override {
        // The old menu goes once the new one is attached in its place.
        MenuRef old = std::exchange(menu_, MenuRef(build_menu(items)));
        attach_menu(GTK_MENU(menu_.get()));
        return {};
    }

protected:
    virtual void attach_menu(GtkMenu* menu) = 0;

    void icon_event(const TrayEvent& event) {
        if (settings_.on_icon) settings_.on_icon(app_, event);
    }

    App& app_;
    TraySettings settings_;
    MenuRef menu_;

private:
    struct Choice {
        TrayBase* tray;
        std::string id;
    };
    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* choice = static_cast<Choice*>(data);
        if (choice->tray->settings_.on_menu) choice->tray->settings_.on_menu(choice->tray->app_, choice->id);
    }
    GtkWidget* build_menu(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (const auto& item : items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(on_activate), new Choice{this, item.id},
                [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        return menu;
    }
};

// StatusNotifierItem through libayatana-appindicator. The host draws the icon
// and opens the menu on any click, so no icon events reach us.
class IndicatorTray final : public TrayBase {
public:
    IndicatorTray(App& app, TraySettings settings) : TrayBase(app, std::move(settings)) {
        std::string icon_name;
        if (auto pixbuf = settings_.icon ? pixbuf_of(*settings_.icon) : nullptr) {
            // The protocol carries icon names, so the image goes to a private
            // folder: beside the folder's own copy, an icon theme with every
            // size, for hosts that look the name up by size.
            fs::path root = icon_root(settings_.file_dir);
            if (!root.empty()) {
                fs::path dir = root / (std::string(kIconDirPrefix) + std::to_string(::getpid()));
                if (::mkdir(dir.c_str(), 0700) == 0) {
                    icon_dir_ = dir.string();
                    if (save_png(pixbuf.get(), dir / "quillora-tray.png")) icon_name = "quillora-tray";
                    for (const manifest::IconPng& icon : manifest::app_icons()) {
                        const std::string size = std::to_string(icon.width) + "x" + std::to_string(icon.height);
                        const fs::path apps = dir / "hicolor" / size / "apps";
                        std::error_code ec;
                        // The embedded files are PNG already: no decoding needed.
                        if (fs::create_directories(apps, ec))
                            g_file_set_contents((apps / "quillora-tray.png").c_str(),
                                                reinterpret_cast<const gchar*>(icon.png.data()),
                                                static_cast<gssize>(icon.png.size()), nullptr);
                    }
                }
            }
        }
        indicator_.reset(app_indicator_new_with_path(kPackageName, icon_name.c_str(),
                                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     icon_dir_.empty() ? nullptr : icon_dir_.c_str()));
        app_indicator_set_title(indicator_.get(), settings_.tooltip.c_str());
        set_menu(settings_.menu);
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    }
    ~IndicatorTray() override {
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
        indicator_.reset();
        std::error_code ignored;
        if (!icon_dir_.empty()) fs::remove_all(icon_dir_, ignored);
    }

private:
    void attach_menu(GtkMenu* menu) override { app_indicator_set_menu(indicator_.get(), menu); }

    Ref<AppIndicator> indicator_;
    std::string icon_dir_;
};

// XEmbed tray: a GtkStatusIcon, which reports presses and releases.
class StatusIconTray final : public TrayBase {
public:
    StatusIconTray(App& app, TraySettings settings) : TrayBase(app, std::move(settings)) {
        auto pixbuf = settings_.icon ? pixbuf_of(*settings_.icon) : nullptr;
        icon_.reset(pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf.get()) : gtk_status_icon_new());
        if (pixbuf) g_signal_connect(icon_.get(), "size-changed", G_CALLBACK(on_size_changed), this);
        gtk_status_icon_set_title(icon_.get(), settings_.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(icon_.get(), settings_.tooltip.c_str());
        g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
        set_menu(settings_.menu);
        gtk_status_icon_set_visible(icon_.get(), TRUE);
    }
    ~StatusIconTray() override {
        g_signal_handlers_disconnect_by_data(icon_.get(), this);
        gtk_status_icon_set_visible(icon_.get(), FALSE);
    }

private:
    void attach_menu(GtkMenu*) override {}

    // The panel tells its icon size in logical pixels; the drawing closest
    // above it in device pixels keeps the icon sharp on a HiDPI panel.
    static gboolean on_size_changed(GtkStatusIcon* status_icon, gint size, gpointer) {
        if (size <= 0) return FALSE;
        GdkScreen* screen = gtk_status_icon_get_screen(status_icon);
        const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
        auto pixbuf = pixbuf_of(manifest::app_icon_for(static_cast<std::uint32_t>(size) * std::max(scale, 1)));
        if (!pixbuf) return FALSE;
        gtk_status_icon_set_from_pixbuf(status_icon, pixbuf.get());
        return TRUE;
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<StatusIconTray*>(data);
        TrayEvent tray_event;
        tray_event.button = event->button == 1   ? MouseButton::Left
                            : event->button == 3 ? MouseButton::Right
                                                 : MouseButton::Middle;
        switch (event->type) {
            case GDK_BUTTON_PRESS: tray_event.state = ButtonState::Down; break;
            case GDK_2BUTTON_PRESS:
                tray_event.kind = TrayEventKind::DoubleClick;
                tray_event.state = ButtonState::Down;
                break;
            case GDK_BUTTON_RELEASE: tray_event.state = ButtonState::Up; break;
            default: return FALSE;
        }
        if (event->type == GDK_BUTTON_PRESS && event->button == 3 && self->menu_)
            gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.get()), reinterpret_cast<GdkEvent*>(event));
        self->icon_event(tray_event);
        return TRUE;
    }

    Ref<GtkStatusIcon> icon_;
};

// A StatusNotifierWatcher is told by the bus when its name gets an owner;
// an XEmbed tray manager only shows as the owner of a selection, which is
// looked at twice a second.
class HostWatch final : public TrayHostWatch {
public:
    HostWatch(App& app, std::function<void(App&)> appeared)
        : app_(app), appeared_(std::move(appeared)), bus_watch_(kStatusNotifierWatcher, [this] { appeared_(app_); }) {
        xembed_present_ = xembed_tray_present();
        timer_ = g_timeout_add(500, on_tick, this);
    }
    ~HostWatch() override {
        if (timer_) g_source_remove(timer_);
    }
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

private:
    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<HostWatch*>(data);
        bool present = xembed_tray_present();
        bool appeared = present && !self->xembed_present_;
        self->xembed_present_ = present;
        if (appeared) self->appeared_(self->app_);
        return G_SOURCE_CONTINUE;
    }

    App& app_;
    std::function<void(App&)> appeared_;
    NameWatch bus_watch_;
    guint timer_ = 0;
    bool xembed_present_ = false;
};

}  // namespace

Ref<GdkPixbuf> pixbuf_of(const manifest::Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    // GdkPixbuf keeps straight alpha too, so the bytes go in unchanged.
    BytesRef raw(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return Ref<GdkPixbuf>(gdk_pixbuf_new_from_bytes(raw.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                    static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                    static_cast<int>(icon.width * 4)));
}

std::unique_ptr<TrayHostWatch> watch_for_tray_host(App& app, std::function<void(App&)> appeared) {
    return std::make_unique<HostWatch>(app, std::move(appeared));
}

std::expected<std::unique_ptr<Tray>, std::string> make_tray(App& app, TraySettings settings) {
    if (auto root = icon_root(settings.file_dir); !root.empty()) remove_stale_icon_dirs(root);
    if (status_notifier_watcher_present()) return std::make_unique<IndicatorTray>(app, std::move(settings));
    if (xembed_tray_present()) return std::make_unique<StatusIconTray>(app, std::move(settings));
    return std::unexpected(std::string("no system tray host"));
}

}  // namespace quillora::platform::gtk
