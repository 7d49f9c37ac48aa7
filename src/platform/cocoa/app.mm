// The macOS application shell: NSApplication's run loop, NSWindow hosting a
// WKWebView, built-in pages through a custom URL scheme, an NSStatusItem tray,
// the standard main menu, and the AppleScript re-open request for a second
// copy. Only toolkit calls live here; the behaviour is the shared core's.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/process.hpp"
#include "platform/core.hpp"

namespace quillora::platform {
namespace {

constexpr const char* kOrigin = "quillora://app";

NSString* ns(std::string_view text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s ?: @"";
}

// The one way from NSString to bytes: never NULL (UTF8String is, for a lone
// surrogate); what cannot be encoded is replaced.
std::string to_std(NSString* text) {
    if (!text) return {};
    NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    if (!bytes) return {};
    return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
}

// The sheet behind alert(), confirm() and prompt().
NSAlert* page_alert(NSString* message, bool with_cancel) {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message ?: @"";
    [alert addButtonWithTitle:@"OK"];
    if (with_cancel) [alert addButtonWithTitle:@"Cancel"];
    return alert;
}

// "scheme://host[:port]" as WebKit reports the frame's origin.
std::string origin_text(WKSecurityOrigin* origin) {
    std::string text = to_std(origin.protocol) + "://" + to_std(origin.host);
    if (origin.port) text += ":" + std::to_string(static_cast<long>(origin.port));
    return text;
}

class CocoaApp;
class CocoaWindow;

}  // namespace
}  // namespace quillora::platform

using quillora::platform::CocoaApp;
using quillora::platform::CocoaWindow;

@interface QPSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@interface QPBridge : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) CocoaWindow* window;
@end

@interface QPWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
@property(nonatomic, assign) CocoaWindow* window;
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

class CocoaWindow final : public WindowCore {
public:
    CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s, const std::string& start_uri);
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

    NSWindow* ns_window() const { return window_; }

private:
    void run_script_impl(const std::string& script) override {
        [webview_ evaluateJavaScript:ns(script) completionHandler:nil];
    }
    // After the content process ended, a new load starts a new one.
    void load_uri_impl(const std::string& uri) override {
        [webview_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(uri)]]];
    }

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

NSMenuItem* menu_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                      NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
    NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
    item.keyEquivalentModifierMask = modifiers;
    return item;  // target nil: the first responder (the web view for Edit) gets it
}

// The menu bar every Mac application has. The Edit items must exist for
// Cmd-C/Cmd-V to reach the web view's text fields at all.
void install_main_menu(NSString* name) {
    NSMenu* bar = [[NSMenu alloc] init];

    NSMenu* app_menu = [[NSMenu alloc] initWithTitle:name];
    menu_item(app_menu, [@"About " stringByAppendingString:name], @selector(orderFrontStandardAboutPanel:), @"", 0);
    [app_menu addItem:NSMenuItem.separatorItem];
    menu_item(app_menu, [@"Hide " stringByAppendingString:name], @selector(hide:), @"h");
    menu_item(app_menu, @"Hide Others", @selector(hideOtherApplications:), @"h",
              NSEventModifierFlagCommand | NSEventModifierFlagOption);
    menu_item(app_menu, @"Show All", @selector(unhideAllApplications:), @"", 0);
    [app_menu addItem:NSMenuItem.separatorItem];
    menu_item(app_menu, [@"Quit " stringByAppendingString:name], @selector(terminate:), @"q");

    NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Edit"];
    menu_item(edit, @"Undo", @selector(undo:), @"z");
    menu_item(edit, @"Redo", @selector(redo:), @"z", NSEventModifierFlagCommand | NSEventModifierFlagShift);
    [edit addItem:NSMenuItem.separatorItem];
    menu_item(edit, @"Cut", @selector(cut:), @"x");
    menu_item(edit, @"Copy", @selector(copy:), @"c");
    menu_item(edit, @"Paste", @selector(paste:), @"v");
    menu_item(edit, @"Select All", @selector(selectAll:), @"a");

    NSMenu* window = [[NSMenu alloc] initWithTitle:@"Window"];
    menu_item(window, @"Minimize", @selector(performMiniaturize:), @"m");
    menu_item(window, @"Zoom", @selector(performZoom:), @"", 0);
    [window addItem:NSMenuItem.separatorItem];
    // performClose: asks the window delegate, which hides like the close button.
    menu_item(window, @"Close", @selector(performClose:), @"w");

    for (NSMenu* menu in @[ app_menu, edit, window ]) {
        NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:menu.title action:nil keyEquivalent:@""];
        holder.submenu = menu;
        [bar addItem:holder];
    }
    NSApp.mainMenu = bar;
    NSApp.windowsMenu = window;
}

class CocoaApp final : public AppCore {
public:
    explicit CocoaApp(AppConfig config) : AppCore(std::move(config)) {}

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        NSString* path = NSBundle.mainBundle.resourcePath;
        if (!path) return std::unexpected(std::string("unknown resource directory"));
        return std::filesystem::path(to_std(path));
    }
    std::optional<manifest::Icon> default_window_icon() override { return manifest::default_window_icon(); }
    std::expected<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings) override {
        return std::make_unique<CocoaTray>(*this, std::move(settings));
    }
    std::string builtin_origin() const override { return kOrigin; }

    // osascript with exactly these four arguments, started like every other
    // child (default signal dispositions); its outcome is ignored. It runs
    // on the main thread before the loop, and an Apple event to a copy that
    // does not answer can wait for minutes: past the limit it is killed.
    // The Apple events address the application by name, not by data
    // directory: LaunchServices runs one copy per bundle, and a second copy
    // started by hand on another data directory reaches that one.
    std::expected<void, std::string> ask_running_copy_forward(const std::filesystem::path&) override {
        (void)run_tool("osascript",
                       {"-e", "tell application \"Quillora\" to reopen", "-e",
                        "tell application \"Quillora\" to activate"},
                       ToolStdin::Null, ToolOutput::Null, {}, {}, {}, config().forward_request_limit);
        return {};
    }

    // The re-open Apple event reaches this copy through NSApplication's own
    // delegate; there is nothing to bind.
    std::expected<void, std::string> listen_for_reopen(const std::filesystem::path&) override { return {}; }
    // The menu bar always hosts status items, so create_tray does not fail
    // for want of a host.
    void watch_tray_host(std::function<void(App&)>) override {}

    void did_finish_launching() {
        install_main_menu(ns(config().manifest->product_name));
        ready();
    }

private:
    std::unique_ptr<WindowCore> make_window_impl(const manifest::WindowSettings& settings) override {
        return std::make_unique<CocoaWindow>(*this, settings, start_uri(settings));
    }
    // Windows are made once AppKit has finished launching.
    void schedule_ready_impl() override {}
    void run_loop_impl() override {
        // Only a copy that runs its loop becomes a regular application with a
        // Dock icon: one that gives way to a running copy never gets here.
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        delegate_ = [[QPAppDelegate alloc] init];
        delegate_.app = this;
        NSApp.delegate = delegate_;
        [NSApp run];
    }
    void quit_loop_impl() override {
        [NSApp stop:nil];
        // stop: takes effect after the next event; post one so it does not wait for the user.
        [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined location:NSZeroPoint modifierFlags:0
                                           timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0]
                 atStart:YES];
    }
    void post_impl(std::function<void()> task) override {
        auto shared = std::make_shared<std::function<void()>>(std::move(task));
        dispatch_async(dispatch_get_main_queue(), ^{ (*shared)(); });
    }
    void watch_exit_signals_impl() override {
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            ::signal(signo, SIG_IGN);  // delivered through the dispatch source below instead
            dispatch_source_t source =
                dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, signo, 0, dispatch_get_main_queue());
            dispatch_source_set_event_handler(source, ^{ begin_exit(0); });
            dispatch_resume(source);
            signal_sources_.push_back(source);
        }
    }
    void unwatch_exit_signals_impl() override {
        for (dispatch_source_t source : signal_sources_) dispatch_source_cancel(source);
        signal_sources_.clear();
    }

    QPAppDelegate* delegate_ = nil;
    std::vector<dispatch_source_t> signal_sources_;
};

CocoaWindow::CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s, const std::string& start_uri)
    : WindowCore(app, std::string(s.label)) {
    // No full-size content view: the page is laid out below the title bar,
    // which shows the window's background colour.
    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                              NSWindowStyleMaskResizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, s.width, s.height)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.releasedWhenClosed = NO;
    window_.title = ns(s.title);
    window_.titleVisibility = s.hidden_title ? NSWindowTitleHidden : NSWindowTitleVisible;
    window_.titlebarAppearsTransparent = YES;
    window_.hasShadow = s.shadow;
    window_.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
    window_.backgroundColor = [NSColor colorWithSRGBRed:s.background.r / 255.0 green:s.background.g / 255.0
                                                   blue:s.background.b / 255.0 alpha:s.background.a / 255.0];

    // The default website data store (the configuration's own) keeps its
    // data and cache in the application's Library, never the working
    // directory: data_dir() is not needed here.
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config setURLSchemeHandler:[[QPSchemeHandler alloc] init] forURLScheme:@"quillora"];
    bridge_ = [[QPBridge alloc] init];
    bridge_.window = this;
    [config.userContentController addScriptMessageHandlerWithReply:bridge_ contentWorld:WKContentWorld.pageWorld
                                                              name:@"quillora"];
    [config.userContentController
        addUserScript:[[WKUserScript alloc] initWithSource:ns(bridge_script())
                                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                          forMainFrameOnly:YES]];
    webview_ = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:config];
    webview_.allowsMagnification = NO;
    // Safari's Develop menu lists the view only when it is inspectable; before
    // 13.3 there is no such switch.
    if (@available(macOS 13.3, *)) webview_.inspectable = manifest::web_inspector_enabled(s);
    [webview_ setValue:@NO forKey:@"drawsBackground"];  // the window's colour shows until the page paints
    window_.contentView = webview_;

    delegate_ = [[QPWindowDelegate alloc] init];
    delegate_.window = this;
    window_.delegate = delegate_;
    webview_.navigationDelegate = delegate_;
    webview_.UIDelegate = delegate_;

    [webview_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(start_uri)]]];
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

@implementation QPSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    NSString* path = task.request.URL.path.length ? task.request.URL.path : @"/";
    auto asset = quillora::manifest::asset_lookup(quillora::platform::to_std(path));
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

@implementation QPAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)note {
    self.app->did_finish_launching();
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
    self.app->reopen();
    return NO;
}
// Cmd-Q, the Dock's Quit, logout, restart and shutdown: the normal exit path
// stops every child, then the system's termination proceeds (never cancelled).
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    self.app->begin_exit(0);
    return NSTerminateNow;
}
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return NO;
}
@end

@implementation QPWindowDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
    return self.window->close_requested() ? YES : NO;
}

// --- navigation ---
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    bool top_level = action.targetFrame == nil || action.targetFrame.isMainFrame;
    bool allowed = quillora::platform::navigation_allowed(quillora::platform::to_std(action.request.URL.absoluteString),
                                                          top_level);
    decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}
- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
    self.window->page_committed(quillora::platform::to_std(webView.URL.absoluteString));
}
// Called whatever the reason; we never end the content process ourselves,
// so every call is a crash (or the system reclaiming its memory).
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    self.window->web_process_ended(quillora::platform::WebProcessEnd::Crashed);
}
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    self.window->start_page_settled();
}
- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    self.window->start_page_settled();
}
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
    self.window->start_page_settled();
}

// --- the page's own windows and panels, as sheets on our window ---
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    // window.open and target=_blank: the default browser, never a second view.
    NSURL* url = action.request.URL;
    if (url && ([url.scheme isEqualToString:@"http"] || [url.scheme isEqualToString:@"https"]))
        [NSWorkspace.sharedWorkspace openURL:url];
    return nil;
}
- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>*))completionHandler {
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
    panel.canChooseDirectories = parameters.allowsDirectories;
    panel.canChooseFiles = YES;
    [panel beginSheetModalForWindow:self.window->ns_window()
                  completionHandler:^(NSModalResponse result) {
                    completionHandler(result == NSModalResponseOK ? panel.URLs : nil);
                  }];
}
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
    NSAlert* alert = quillora::platform::page_alert(message, false);
    [alert beginSheetModalForWindow:self.window->ns_window()
                  completionHandler:^(NSModalResponse) { completionHandler(); }];
}
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
    NSAlert* alert = quillora::platform::page_alert(message, true);
    [alert beginSheetModalForWindow:self.window->ns_window()
                  completionHandler:^(NSModalResponse result) {
                    completionHandler(result == NSAlertFirstButtonReturn);
                  }];
}
- (void)webView:(WKWebView*)webView
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString*))completionHandler {
    NSAlert* alert = quillora::platform::page_alert(prompt, true);
    NSTextField* field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, 260, 24)];
    field.stringValue = defaultText ?: @"";
    alert.accessoryView = field;
    [alert beginSheetModalForWindow:self.window->ns_window()
                  completionHandler:^(NSModalResponse result) {
                    completionHandler(result == NSAlertFirstButtonReturn ? field.stringValue : nil);
                  }];
    [alert.window makeFirstResponder:field];
}
@end

@implementation QPMenuTarget
- (void)choose:(NSMenuItem*)item {
    if (self.onMenu && *self.onMenu) (*self.onMenu)(*self.app, quillora::platform::to_std(item.representedObject));
}
@end

@implementation QPBridge
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* error))reply {
    // Identity comes from WebKit, never from what the page sent.
    quillora::platform::BridgeCaller caller;
    caller.main_frame = message.frameInfo.isMainFrame;
    caller.origin = quillora::platform::origin_text(message.frameInfo.securityOrigin);
    caller.builtin = [message.frameInfo.securityOrigin.protocol isEqualToString:@"quillora"];
    // The script posts one string; anything else did not come from it.
    std::string body = [message.body isKindOfClass:NSString.class] ? quillora::platform::to_std(message.body) : "";
    auto result = self.window->bridge_message(caller, body);
    if (result)
        reply(NSNull.null, nil);
    else
        reply(nil, quillora::platform::ns(result.error()));
}
@end
