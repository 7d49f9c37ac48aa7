// A window: the NSWindow around its WKWebView, the window's delegate, and the
// page's own panels (alert, confirm, prompt, file choosers) as sheets.
#include <cmath>

#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {
namespace {

// The name the page script posts to (window.webkit.messageHandlers.<name>).
NSString* bridge_name() { return ns(kBridgeHandlerName); }

// The sheet behind alert(), confirm() and prompt().
NSAlert* page_alert(NSString* message, bool with_cancel) {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message ?: @"";
    [alert addButtonWithTitle:@"OK"];
    if (with_cancel) [alert addButtonWithTitle:@"Cancel"];
    return alert;
}

// The window's colour shows through the view until the page paints, instead
// of a white flash. macOS 13 has no public switch for this: WKWebView's
// underPageBackgroundColor (macOS 12) only colours the overscroll area
// beyond the page, and NSView's opaque is read-only. So the view's own
// drawsBackground key, set only when the view still answers to it: a
// WebKit without it must not raise an exception here.
void show_window_colour_until_painted(WKWebView* view) {
    if ([view respondsToSelector:NSSelectorFromString(@"_setDrawsBackground:")] ||
        [view respondsToSelector:NSSelectorFromString(@"setDrawsBackground:")])
        [view setValue:@NO forKey:@"drawsBackground"];
}

}  // namespace

CocoaWindow::CocoaWindow(CocoaApp& app, const manifest::WindowSettings& s, const std::string& start_uri)
    : WindowCore(app, std::string(s.label)), cocoa_app_(app) {
    // No full-size content view: the page is laid out below the title bar,
    // which shows the window's background colour. Without decorations the
    // window is borderless: no title bar, so no close or minimise button.
    NSWindowStyleMask style = NSWindowStyleMaskBorderless;
    if (s.decorations) {
        style |= NSWindowStyleMaskTitled | NSWindowStyleMaskMiniaturizable;
        if (s.closable) style |= NSWindowStyleMaskClosable;
    }
    if (s.resizable) style |= NSWindowStyleMaskResizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, s.width, s.height)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.releasedWhenClosed = NO;
    window_.level = s.always_on_top ? NSFloatingWindowLevel : NSNormalWindowLevel;
    // The Dock lists applications, not windows: what lists windows is the
    // Window menu and Cmd-` cycling, and a window kept off the task bar
    // stays out of both.
    if (s.skip_taskbar) {
        window_.excludedFromWindowsMenu = YES;
        window_.collectionBehavior |= NSWindowCollectionBehaviorIgnoresCycle;
    }
    window_.title = ns(s.title);
    window_.titleVisibility = s.hidden_title ? NSWindowTitleHidden : NSWindowTitleVisible;
    // Fixed, not settings: the title bar takes the window's colour, and the
    // window the light appearance its splash and pages are drawn for.
    window_.titlebarAppearsTransparent = YES;
    window_.hasShadow = s.shadow;
    window_.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
    window_.backgroundColor = [NSColor colorWithSRGBRed:s.background.r / 255.0
                                                  green:s.background.g / 255.0
                                                   blue:s.background.b / 255.0
                                                  alpha:s.background.a / 255.0];

    // The default website data store (the configuration's own) keeps its
    // data and cache in the application's Library, never the working
    // directory: data_dir() is not needed here.
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config setURLSchemeHandler:[[QPSchemeHandler alloc] init] forURLScheme:@(kScheme)];
    content_ = config.userContentController;
    bridge_ = [[QPBridge alloc] init];
    bridge_.window = this;
    [content_ addScriptMessageHandlerWithReply:bridge_ contentWorld:WKContentWorld.pageWorld name:bridge_name()];
    [content_ addUserScript:[[WKUserScript alloc] initWithSource:ns(bridge_script())
                                                   injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                forMainFrameOnly:YES]];
    webview_ = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:config];
    webview_.allowsMagnification = NO;
    // Safari's Develop menu lists the view only when it is inspectable; before
    // 13.3 there is no such switch.
    if (@available(macOS 13.3, *)) webview_.inspectable = manifest::web_inspector_enabled(s);
    show_window_colour_until_painted(webview_);
    window_.contentView = wrap_in_splash(s);
    // Keys (Cmd-C, Cmd-V, typing) go to the page, as when the view was the content view.
    window_.initialFirstResponder = webview_;

    delegate_ = [[QPWindowDelegate alloc] init];
    delegate_.window = this;
    window_.delegate = delegate_;
    webview_.navigationDelegate = delegate_;
    webview_.UIDelegate = delegate_;

    [webview_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(start_uri)]]];
    if (s.visible) [window_ makeKeyAndOrderFront:nil];
}

// The content controller holds the bridge strongly and can outlive this
// object (WebKit keeps the view until its content process lets go): nothing
// WebKit may still call points back here.
CocoaWindow::~CocoaWindow() {
    [content_ removeScriptMessageHandlerForName:bridge_name() contentWorld:WKContentWorld.pageWorld];
    stop_watching_paint();
    bridge_.window = nullptr;
    webview_.navigationDelegate = nil;
    webview_.UIDelegate = nil;
    window_.delegate = nil;
    delegate_.window = nullptr;
}

void CocoaWindow::set_fullscreen(bool on) {
    bool now = (window_.styleMask & NSWindowStyleMaskFullScreen) != 0;
    if (now != on) [window_ toggleFullScreen:nil];
}

std::optional<WorkArea> CocoaWindow::current_monitor_work_area() {
    NSScreen* screen = window_.screen;
    if (!screen) return std::nullopt;
    // AppKit measures from the bottom-left of the primary screen in points;
    // the program speaks top-left physical pixels.
    CGFloat scale = screen.backingScaleFactor;
    CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
    NSRect v = screen.visibleFrame;
    return WorkArea{
        static_cast<std::int32_t>(v.origin.x * scale), static_cast<std::int32_t>((primary_height - NSMaxY(v)) * scale),
        static_cast<std::uint32_t>(v.size.width * scale), static_cast<std::uint32_t>(v.size.height * scale)};
}

void CocoaWindow::set_outer_position(std::int32_t x, std::int32_t y) {
    CGFloat scale = window_.backingScaleFactor;
    CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
    [window_ setFrameTopLeftPoint:NSMakePoint(x / scale, primary_height - y / scale)];
    note_frame();
}

void CocoaWindow::set_inner_size(std::uint32_t w, std::uint32_t h) {
    CGFloat scale = window_.backingScaleFactor;
    NSRect frame = window_.frame;
    NSRect content = [window_ frameRectForContentRect:NSMakeRect(0, 0, w / scale, h / scale)];
    // Keep the top-left corner where it is.
    frame.origin.y += frame.size.height - content.size.height;
    frame.size = content.size;
    [window_ setFrame:frame display:YES];
    note_frame();
}

// The title bar lies inside the frame AppKit is given, so the frame takes
// the area and the content what the title bar leaves. Content as tall as the
// area would put the window's bottom a title bar lower, under the Dock or
// off the screen.
void CocoaWindow::fill_work_area(const WorkArea& area) {
    CGFloat scale = window_.backingScaleFactor;
    CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
    const CGFloat x = static_cast<CGFloat>(area.x) / scale, top = static_cast<CGFloat>(area.y) / scale;
    const CGFloat width = static_cast<CGFloat>(area.width) / scale, height = static_cast<CGFloat>(area.height) / scale;
    [window_ setFrame:NSMakeRect(x, primary_height - top - height, width, height) display:YES];
    note_frame();
}

// AppKit keeps the frame a zoomed window returns to to itself: the last one
// seen while it was neither zoomed nor full screen stands for it.
void CocoaWindow::note_frame() {
    if (window_.zoomed || (window_.styleMask & NSWindowStyleMaskFullScreen) != 0) return;
    CGFloat scale = window_.backingScaleFactor;
    CGFloat primary_height = NSScreen.screens.firstObject.frame.size.height;
    NSRect outer = window_.frame;
    NSRect content = [window_ contentRectForFrameRect:outer];
    normal_ = WindowFrame{static_cast<std::int32_t>(std::lround(outer.origin.x * scale)),
                          static_cast<std::int32_t>(std::lround((primary_height - NSMaxY(outer)) * scale)),
                          static_cast<std::uint32_t>(std::lround(content.size.width * scale)),
                          static_cast<std::uint32_t>(std::lround(content.size.height * scale))};
}

std::optional<WindowFrame> CocoaWindow::frame() {
    note_frame();
    return normal_;
}

bool CocoaWindow::is_maximized() const { return window_.zoomed; }

// Zoom is the Mac's maximize: the green button, the title bar's double-click.
void CocoaWindow::maximize() {
    if (!window_.zoomed) [window_ zoom:nil];
}

void CocoaWindow::show() { [window_ orderFront:nil]; }
void CocoaWindow::hide() { [window_ orderOut:nil]; }
void CocoaWindow::unminimize() { [window_ deminiaturize:nil]; }

void CocoaWindow::focus() {
    if (!window_.visible || window_.miniaturized) return;
    [NSApp activateIgnoringOtherApps:YES];
    [window_ makeKeyAndOrderFront:nil];
}

bool CocoaWindow::is_visible() const { return window_.visible; }

void CocoaWindow::run_script_impl(const std::string& script) {
    [webview_ evaluateJavaScript:ns(script) completionHandler:nil];
    // The first script the program sends is the boot's outcome.
    cocoa_app_.boot_settled();
}

// After the content process ended, a new load starts a new one.
void CocoaWindow::load_uri_impl(const std::string& uri) {
    [webview_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(uri)]]];
}

}  // namespace quillora::platform::cocoa

namespace cocoa = quillora::platform::cocoa;

@implementation QPWindowDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
    return self.window->close_requested() ? YES : NO;
}

// --- navigation ---
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    NSURL* url = action.request.URL;
    const std::string address = url ? cocoa::to_std(url.absoluteString) : std::string();
    // Frames (and a new window's first load, which createWebView answers)
    // keep the file: rule alone; the page itself stays on the application's
    // own origins, and an address elsewhere goes where a new window's would.
    if (action.targetFrame == nil || !action.targetFrame.isMainFrame) {
        bool allowed = quillora::platform::navigation_allowed(address, action.targetFrame == nil);
        decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
        return;
    }
    switch (self.window->navigation_requested(address)) {
        case quillora::platform::Navigation::Follow: decisionHandler(WKNavigationActionPolicyAllow); return;
        case quillora::platform::Navigation::OpenOutside:
            if (![NSWorkspace.sharedWorkspace openURL:url])
                self.window->external_open_failed("no application opens " + cocoa::to_std(url.scheme) + " addresses");
            break;
        case quillora::platform::Navigation::Stay: break;
    }
    decisionHandler(WKNavigationActionPolicyCancel);
}
- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
    self.window->page_committed(cocoa::to_std(webView.URL.absoluteString));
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
- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    self.window->start_page_settled();
}

// --- the page's own windows and panels, as sheets on our window ---
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    // window.open and target=_blank: never a second view. Web and mail
    // addresses go to the default browser or mail program, as the shared
    // rule allows (a few a second; anything else is ignored and logged once).
    NSURL* url = action.request.URL;
    const std::string address = url ? cocoa::to_std(url.absoluteString) : std::string();
    if (self.window->new_window_requested(address) && ![NSWorkspace.sharedWorkspace openURL:url])
        self.window->external_open_failed("no application opens " + cocoa::to_std(url.scheme) + " addresses");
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
    NSAlert* alert = cocoa::page_alert(message, false);
    [alert beginSheetModalForWindow:self.window->ns_window()
                  completionHandler:^(NSModalResponse) {
                      completionHandler();
                  }];
}
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
    NSAlert* alert = cocoa::page_alert(message, true);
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
    NSAlert* alert = cocoa::page_alert(prompt, true);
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
