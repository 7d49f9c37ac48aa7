// The macOS application shell: NSApplication's run loop, NSWindow hosting a
// WKWebView, built-in pages through a custom URL scheme, an NSStatusItem tray,
// and the AppleScript re-open request for a second copy.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.hpp"

extern char** environ;

namespace quillora::platform {
namespace {

constexpr const char* kOrigin = "quillora://app";

NSString* ns(std::string_view text) {
    return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

// The page bridge: window.quillora.invoke(command, args) -> Promise.
constexpr const char* kBridgeScript = R"JS(
Object.defineProperty(window, 'quillora', { value: Object.freeze({
  invoke: (command, args) => window.webkit.messageHandlers.quillora.postMessage({ command, args: args ?? {} })
}) });
)JS";

class CocoaApp;

}  // namespace
}  // namespace quillora::platform

using quillora::platform::CocoaApp;

@interface QPSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@implementation QPSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    NSString* path = task.request.URL.path.length ? task.request.URL.path : @"/";
    auto asset = quillora::manifest::asset_lookup(path.UTF8String);
    if (!asset) {
        [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist
                                               userInfo:@{NSLocalizedDescriptionKey : @"not found"}]];
        return;
    }
    NSData* body = [NSData dataWithBytes:asset->bytes.data() length:asset->bytes.size()];
    auto* response = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL statusCode:200 HTTPVersion:@"HTTP/1.1"
                                               headerFields:@{@"Content-Type" : quillora::platform::ns(asset->mime)}];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

@interface QPBridge : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) CocoaApp* app;
@property(nonatomic, copy) NSString* label;
@end

@interface QPWindowDelegate : NSObject <NSWindowDelegate>
@property(nonatomic, assign) CocoaApp* app;
@property(nonatomic, assign) quillora::platform::Window* window;
@end

@interface QPAppDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) CocoaApp* app;
@end

@interface QPMenuTarget : NSObject
@property(nonatomic, assign) CocoaApp* app;
@property(nonatomic, assign) std::function<void(quillora::platform::App&, std::string_view)>* onMenu;
- (void)choose:(NSMenuItem*)item;
@end

namespace quillora::platform {
namespace {

class CocoaWindow final : public Window {
public:
    CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s);
    std::string_view label() const override { return label_; }
    std::string_view webview_label() const override { return label_; }
    void set_fullscreen(bool on) override {
        bool now = (window_.styleMask & NSWindowStyleMaskFullScreen) != 0;
        if (now != on) [window_ toggleFullScreen:nil];
    }
    std::optional<WorkArea> current_monitor_work_area() override {
        NSScreen* screen = window_.screen;
        if (!screen) return std::nullopt;
        // AppKit measures from the bottom-left of the primary screen in points;
        // the program speaks top-left physical pixels.
        CGFloat scale = screen.backingScaleFactor;
        CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
        NSRect v = screen.visibleFrame;
        return WorkArea{static_cast<std::int32_t>(v.origin.x * scale),
                        static_cast<std::int32_t>((primary_height - NSMaxY(v)) * scale),
                        static_cast<std::uint32_t>(v.size.width * scale), static_cast<std::uint32_t>(v.size.height * scale)};
    }
    void set_outer_position(std::int32_t x, std::int32_t y) override {
        CGFloat scale = window_.backingScaleFactor;
        CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
        [window_ setFrameTopLeftPoint:NSMakePoint(x / scale, primary_height - y / scale)];
    }
    void set_inner_size(std::uint32_t w, std::uint32_t h) override {
        CGFloat scale = window_.backingScaleFactor;
        NSRect frame = window_.frame;
        NSRect content = [window_ frameRectForContentRect:NSMakeRect(0, 0, w / scale, h / scale)];
        // Keep the top-left corner where it is.
        frame.origin.y += frame.size.height - content.size.height;
        frame.size = content.size;
        [window_ setFrame:frame display:YES];
    }
    void show() override { [window_ orderFront:nil]; }
    void hide() override { [window_ orderOut:nil]; }
    void unminimize() override { [window_ deminiaturize:nil]; }
    void focus() override {
        if (!window_.visible || window_.miniaturized) return;
        [NSApp activateIgnoringOtherApps:YES];
        [window_ makeKeyAndOrderFront:nil];
    }
    bool is_visible() const override { return window_.visible; }
    void eval_script(std::string script) override {
        [webview_ evaluateJavaScript:ns(script) completionHandler:nil];
    }

private:
    std::string label_;
    NSWindow* window_;
    WKWebView* webview_;
    QPWindowDelegate* delegate_;
    QPBridge* bridge_;
};

class CocoaTray final : public Tray {
public:
    CocoaTray(CocoaApp& app, TraySettings settings);
    ~CocoaTray() override { [NSStatusBar.systemStatusBar removeStatusItem:item_]; }
    std::expected<void, std::string> set_menu(const std::vector<MenuItem>& items) override {
        NSMenu* menu = [[NSMenu alloc] init];
        menu.autoenablesItems = NO;
        for (const auto& entry : items) {
            NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:ns(entry.label) action:@selector(choose:) keyEquivalent:@""];
            mi.target = target_;
            mi.representedObject = ns(entry.id);
            [menu addItem:mi];
        }
        item_.menu = menu;  // opens on a left click as well as a right click
        return {};
    }

private:
    TraySettings settings_;
    NSStatusItem* item_;
    QPMenuTarget* target_;
};

class CocoaApp final : public App {
public:
    explicit CocoaApp(AppConfig config) : App(config.states), config_(std::move(config)) {}

    int run(RunEventHandler on_event) override {
        on_event_ = std::move(on_event);
        // Only a copy that runs its loop becomes a regular application with a
        // Dock icon: one that gives way to a running copy never gets here.
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        delegate_ = [[QPAppDelegate alloc] init];
        delegate_.app = this;
        NSApp.delegate = delegate_;
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            ::signal(signo, SIG_IGN);  // delivered through the dispatch source below instead
            dispatch_source_t source =
                dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, signo, 0, dispatch_get_main_queue());
            dispatch_source_set_event_handler(source, ^{ begin_exit(0); });
            dispatch_resume(source);
            signal_sources_.push_back(source);
        }
        running_ = true;
        [NSApp run];
        running_ = false;
        ended_ = true;
        return exit_code_;
    }

    void did_finish_launching() {
        for (const auto& settings : config_.manifest->windows)
            windows_.push_back(std::make_unique<CocoaWindow>(*this, settings));
        if (config_.setup) config_.setup(*this);
        deliver({RunEventKind::Ready});
    }

    void dispatch(std::function<void()> task) override {
        auto shared = std::make_shared<std::function<void()>>(std::move(task));
        dispatch_async(dispatch_get_main_queue(), ^{ (*shared)(); });
    }

    void request_exit(int code) override {
        if (ended_) {
            fflush(nullptr);
            _Exit(code);
        }
        dispatch([this, code] { begin_exit(code); });
    }

    void begin_exit(int code) {
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        deliver({RunEventKind::ExitRequested, code});
        deliver({RunEventKind::Exit, code});
        [NSApp stop:nil];
        // stop: takes effect after the next event; post one so it does not wait for the user.
        [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined location:NSZeroPoint modifierFlags:0
                                           timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0]
                 atStart:YES];
    }

    Window* window(std::string_view label) override {
        for (auto& w : windows_)
            if (w->label() == label) return w.get();
        return nullptr;
    }
    std::expected<std::filesystem::path, std::string> resource_dir() override {
        NSString* path = NSBundle.mainBundle.resourcePath;
        if (!path) return std::unexpected(std::string("unknown resource directory"));
        return std::filesystem::path(path.UTF8String);
    }
    std::optional<manifest::Icon> default_window_icon() override { return manifest::default_window_icon(); }
    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override {
        return std::make_unique<CocoaTray>(*this, std::move(settings));
    }
    std::string builtin_origin() const override { return kOrigin; }

    // osascript with exactly these four arguments; its outcome is ignored.
    // The Apple events address the application by name, not by data
    // directory: LaunchServices runs one copy per bundle, and a second copy
    // started by hand on another data directory reaches that one.
    void ask_running_copy_forward(const std::filesystem::path&) override {
        const char* argv[] = {"osascript", "-e", "tell application \"Quillora\" to reopen", "-e",
                              "tell application \"Quillora\" to activate", nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "osascript", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // The re-open Apple event reaches this copy through NSApplication's own
    // delegate; there is nothing to bind.
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path&) override { return {}; }
    // The menu bar always hosts status items, so create_tray does not fail
    // for want of a host.
    void watch_tray_host(std::function<void(App&)>) override {}

    void deliver(const RunEvent& event) {
        if (on_event_) on_event_(*this, event);
    }
    bool has_visible_window() const {
        for (const auto& w : windows_)
            if (w->is_visible()) return true;
        return false;
    }
    const AppConfig& config() const { return config_; }

private:
    AppConfig config_;
    RunEventHandler on_event_;
    QPAppDelegate* delegate_ = nil;
    std::vector<std::unique_ptr<CocoaWindow>> windows_;
    std::vector<dispatch_source_t> signal_sources_;
    std::atomic<bool> running_{false}, ended_{false};
    bool exiting_ = false;
    int exit_code_ = 0;
};

CocoaWindow::CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s) : label_(s.label) {
    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                              NSWindowStyleMaskResizable | NSWindowStyleMaskFullSizeContentView;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, s.width, s.height)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.releasedWhenClosed = NO;
    window_.title = ns(s.title);
    window_.titleVisibility = s.hidden_title ? NSWindowTitleHidden : NSWindowTitleVisible;
    window_.titlebarAppearsTransparent = s.transparent_titlebar;
    window_.hasShadow = s.shadow;
    window_.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
    window_.backgroundColor = [NSColor colorWithSRGBRed:s.background.r / 255.0 green:s.background.g / 255.0
                                                   blue:s.background.b / 255.0 alpha:s.background.a / 255.0];

    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config setURLSchemeHandler:[[QPSchemeHandler alloc] init] forURLScheme:@"quillora"];
    bridge_ = [[QPBridge alloc] init];
    bridge_.app = &app;
    bridge_.label = ns(s.label);
    [config.userContentController addScriptMessageHandlerWithReply:bridge_ contentWorld:WKContentWorld.pageWorld
                                                              name:@"quillora"];
    [config.userContentController
        addUserScript:[[WKUserScript alloc] initWithSource:ns(kBridgeScript)
                                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                          forMainFrameOnly:YES]];
    webview_ = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:config];
    webview_.allowsMagnification = NO;
    [webview_ setValue:@NO forKey:@"drawsBackground"];  // the window's colour shows until the page paints
    window_.contentView = webview_;

    delegate_ = [[QPWindowDelegate alloc] init];
    delegate_.app = &app;
    delegate_.window = this;
    window_.delegate = delegate_;

    NSString* start = [NSString stringWithFormat:@"%s/%@", kOrigin, ns(s.url)];
    [webview_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:start]]];
    if (s.visible) [window_ makeKeyAndOrderFront:nil];
}

CocoaTray::CocoaTray(CocoaApp& app, TraySettings settings) : settings_(std::move(settings)) {
    item_ = [NSStatusBar.systemStatusBar statusItemWithLength:NSSquareStatusItemLength];
    item_.button.toolTip = ns(settings_.tooltip);
    if (settings_.icon) {
        const auto& icon = *settings_.icon;
        NSBitmapImageRep* rep = [[NSBitmapImageRep alloc]
            initWithBitmapDataPlanes:nullptr pixelsWide:icon.width pixelsHigh:icon.height bitsPerSample:8
                     samplesPerPixel:4 hasAlpha:YES isPlanar:NO colorSpaceName:NSDeviceRGBColorSpace
                        bitmapFormat:NSBitmapFormatAlphaNonpremultiplied bytesPerRow:icon.width * 4 bitsPerPixel:32];
        std::memcpy(rep.bitmapData, icon.rgba.data(), icon.rgba.size());
        NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(18, 18)];
        [image addRepresentation:rep];
        item_.button.image = image;
    }
    target_ = [[QPMenuTarget alloc] init];
    target_.app = &app;
    target_.onMenu = &settings_.on_menu;
    (void)set_menu(settings_.menu);
    // With a menu attached, AppKit opens it on any click and sends no click
    // events: the icon handler has nothing to receive here.
}

}  // namespace

std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config) {
    [NSApplication sharedApplication];
    return std::make_shared<CocoaApp>(std::move(config));
}

}  // namespace quillora::platform

@implementation QPAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)note {
    self.app->did_finish_launching();
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
    self.app->deliver({quillora::platform::RunEventKind::Reopen, 0, visible == YES});
    return NO;
}
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    // Cmd-Q and logout end the loop through the same path as the tray's quit.
    self.app->begin_exit(0);
    return NSTerminateCancel;
}
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return NO;
}
@end

@implementation QPWindowDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
    quillora::platform::WindowEvent event{quillora::platform::WindowEventKind::CloseRequested};
    if (self.app->config().window_event_handler) self.app->config().window_event_handler(*self.app, *self.window, event);
    return event.prevent_close ? NO : YES;
}
@end

@implementation QPMenuTarget
- (void)choose:(NSMenuItem*)item {
    NSString* identifier = item.representedObject;
    if (self.onMenu && *self.onMenu) (*self.onMenu)(*self.app, identifier.UTF8String);
}
@end

@implementation QPBridge
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* error))reply {
    // Identity comes from WebKit, never from what the page sent.
    WKSecurityOrigin* origin = message.frameInfo.securityOrigin;
    if (!message.frameInfo.isMainFrame) {
        reply(nil, @"commands are only answered for the main frame");
        return;
    }
    NSDictionary* body = [message.body isKindOfClass:NSDictionary.class] ? message.body : @{};
    quillora::platform::Invocation call;
    call.window_label = self.label.UTF8String;
    call.origin = origin.port ? [NSString stringWithFormat:@"%@://%@:%ld", origin.protocol, origin.host, (long)origin.port].UTF8String
                              : [NSString stringWithFormat:@"%@://%@", origin.protocol, origin.host].UTF8String;
    call.from_builtin_pages = [origin.protocol isEqualToString:@"quillora"];
    call.command = [body[@"command"] isKindOfClass:NSString.class] ? [body[@"command"] UTF8String] : "";
    NSDictionary* args = [body[@"args"] isKindOfClass:NSDictionary.class] ? body[@"args"] : @{};
    for (NSString* key in args) {
        id value = args[key];
        bool text = [value isKindOfClass:NSString.class];
        call.args[key.UTF8String] = {text, text ? std::string([value UTF8String]) : std::string()};
    }
    const auto& handler = self.app->config().command_handler;
    auto result = handler ? handler(*self.app, call)
                          : quillora::platform::CommandResult(std::unexpected(std::string("no command handler")));
    if (result)
        reply(NSNull.null, nil);
    else
        reply(nil, quillora::platform::ns(result.error()));
}
@end
