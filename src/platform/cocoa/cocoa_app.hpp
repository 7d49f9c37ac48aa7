#pragma once
// The macOS application shell: NSApplication's run loop, NSWindow hosting a
// WKWebView, built-in pages through a custom URL scheme, an NSStatusItem tray,
// the standard main menu, and the AppleScript re-open request for a second
// copy. Only toolkit calls live in this folder; the behaviour is the shared
// core's. Objective-C++ with ARC.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/identity.hpp"
#include "platform/cocoa/strings.hpp"
#include "platform/core.hpp"

namespace quillora::platform::cocoa {

// The built-in pages: scheme and host both, as anywhere the scheme is checked.
inline constexpr const char* kScheme = kBuiltinScheme;
inline constexpr const char* kSchemeHost = "app";

// The scheme and host of the built-in pages (which have no port).
bool is_builtin(NSString* scheme, NSString* host);

class CocoaApp;
class CocoaTray;
class CocoaWindow;

}  // namespace quillora::platform::cocoa

@interface QPSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@interface QPBridge : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) quillora::platform::cocoa::CocoaWindow* window;
@end

// Told by the page that it has painted its first frame (splash.mm).
@interface QPPaintWatcher : NSObject <WKScriptMessageHandler>
@property(nonatomic, assign) quillora::platform::cocoa::CocoaWindow* window;
@end

// A layer-backed view filled with one colour through its layer; with
// passesClicks, clicks go through it to the views below.
@interface QPBackdrop : NSView
@property(nonatomic, strong) NSColor* fill;
@property(nonatomic, assign) BOOL passesClicks;
@end

@interface QPWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
@property(nonatomic, assign) quillora::platform::cocoa::CocoaWindow* window;
@end

@interface QPAppDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) quillora::platform::cocoa::CocoaApp* app;
@end

@interface QPMenuTarget : NSObject
@property(nonatomic, assign) quillora::platform::cocoa::CocoaApp* app;
@property(nonatomic, assign) std::function<void(quillora::platform::App&, std::string_view)>* onMenu;
@property(nonatomic, assign) quillora::platform::cocoa::CocoaTray* tray;
- (void)choose:(NSMenuItem*)item;
- (void)iconClicked:(id)sender;
@end

namespace quillora::platform::cocoa {

class CocoaWindow final : public WindowCore {
public:
    CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s, const std::string& start_uri);
    ~CocoaWindow() override;
    CocoaWindow(const CocoaWindow&) = delete;
    CocoaWindow& operator=(const CocoaWindow&) = delete;
    void set_fullscreen(bool on) override;
    std::optional<WorkArea> current_monitor_work_area() override;
    void set_outer_position(std::int32_t x, std::int32_t y) override;
    void set_inner_size(std::uint32_t w, std::uint32_t h) override;
    void fill_work_area(const WorkArea& area) override;
    void show() override;
    void hide() override;
    void unminimize() override;
    void focus() override;
    bool is_visible() const override;
    std::optional<WindowFrame> frame() override;
    bool is_maximized() const override;
    void maximize() override;

    NSWindow* ns_window() const { return window_; }
    // The page has painted: the drawn splash steps aside, once.
    void uncover();

private:
    void run_script_impl(const std::string& script) override;
    void load_uri_impl(const std::string& uri) override;
    // The view inside a container of the splash background, under the splash
    // drawn by AppKit until the page has painted (splash.mm).
    NSView* wrap_in_splash(const manifest::WindowSettings& s);
    void stop_watching_paint();
    // The frame as it is now, unless zoomed or full screen (see frame()).
    void note_frame();

    CocoaApp& cocoa_app_;
    std::optional<WindowFrame> normal_;
    NSWindow* window_;
    WKWebView* webview_;
    // The configuration's own: the view hands out copies of its configuration.
    WKUserContentController* content_;
    QPWindowDelegate* delegate_;
    QPBridge* bridge_;
    QPPaintWatcher* paint_watcher_ = nil;
    NSView* cover_ = nil;
};

class CocoaTray final : public Tray {
public:
    CocoaTray(CocoaApp& app, TraySettings settings);
    ~CocoaTray() override;
    CocoaTray(const CocoaTray&) = delete;
    CocoaTray& operator=(const CocoaTray&) = delete;
    std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) override;

    // The icon was clicked (the button's release AppKit is dispatching;
    // nil for a press from an assistive technology).
    void icon_clicked(NSEvent* event);
    // The menu under the icon, until it closes.
    void open_menu();

private:
    CocoaApp& app_;
    TraySettings settings_;
    NSStatusItem* item_;
    NSMenu* menu_ = nil;  // the item's menu only while it is open
    bool menu_queued_ = false;
    QPMenuTarget* target_;
};

// The menu bar every Mac application has.
void install_main_menu(NSString* name);

class CocoaApp final : public AppCore {
public:
    explicit CocoaApp(AppConfig config) : AppCore(std::move(config)) {}

    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::optional<manifest::Icon> default_window_icon() override;
    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override;
    std::string builtin_origin() const override;
    std::expected<void, std::string> ask_running_copy_forward(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path& data_dir) override;
    std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
    void watch_tray_host(std::function<void(App&)> appeared) override;

    void did_finish_launching();
    // The boot's waits are over: a window runs the first script the program
    // sends it, which is the boot's outcome (its page, or the failure page).
    void boot_settled();

private:
    void bring_forward(NSRunningApplication* running);
    std::unique_ptr<WindowCore> make_window_impl(const manifest::WindowSettings& settings) override;
    void schedule_ready_impl() override;
    void run_loop_impl() override;
    void quit_loop_impl() override;
    void post_impl(std::function<void()> task) override;
    void watch_exit_signals_impl() override;
    void unwatch_exit_signals_impl() override;

    QPAppDelegate* delegate_ = nil;
    std::vector<dispatch_source_t> signal_sources_;
    // Held while the boot waits on the services behind the splash: with the
    // window hidden or covered, App Nap would stretch those waits.
    id<NSObject> boot_activity_ = nil;
};

}  // namespace quillora::platform::cocoa
