// The application: its run loop, delegate and main menu; how a second copy
// reaches the running one.
#import <CoreServices/CoreServices.h>  // the Apple event codes
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/process.hpp"
#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {
namespace {

NSMenuItem* menu_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                      NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
    NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
    item.keyEquivalentModifierMask = modifiers;
    return item;  // target nil: the first responder (the web view for Edit) gets it
}

}  // namespace

// The Edit items must exist for Cmd-C/Cmd-V to reach the web view's text
// fields at all.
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

std::expected<std::filesystem::path, std::string> CocoaApp::resource_dir() {
    NSString* path = NSBundle.mainBundle.resourcePath;
    if (!path) return std::unexpected(std::string("unknown resource directory"));
    return std::filesystem::path(to_std(path));
}

std::optional<manifest::Icon> CocoaApp::default_window_icon() { return manifest::default_window_icon(); }

std::expected<std::unique_ptr<Tray>, std::string> CocoaApp::create_tray(TraySettings settings) {
    return std::make_unique<CocoaTray>(*this, std::move(settings));
}

std::string CocoaApp::builtin_origin() const { return std::string(kScheme) + "://" + kSchemeHost; }

// The Apple events address the application by name, not by data
// directory: a second copy started by hand on another data directory
// reaches the running one all the same.
std::expected<void, std::string> CocoaApp::ask_running_copy_forward(const std::filesystem::path&) {
    // A name reaches whichever running instance of the bundle LaunchServices
    // picks. A copy started beside the running one (open -n, or the bundle's
    // executable run by hand) is such an instance itself from the moment
    // NSApp exists, and cannot answer before its loop runs: the name could
    // reach this copy, and the running one would never come forward. Then
    // the requests go to the other instance's process instead.
    const pid_t own = ::getpid();
    bool own_listed = false;
    NSRunningApplication* other = nil;
    if (NSString* bundle = NSBundle.mainBundle.bundleIdentifier) {
        for (NSRunningApplication* running in [NSRunningApplication runningApplicationsWithBundleIdentifier:bundle]) {
            if (running.processIdentifier == own)
                own_listed = true;
            else if (!other && !running.terminated)
                other = running;
        }
    }
    if (own_listed) {
        if (other) bring_forward(other);
        return {};  // no other instance: nothing a name could reach but this one
    }
    // osascript with exactly these four arguments and the shell's own
    // standard streams, started like every other child (default signal
    // dispositions); its outcome is ignored. It runs on the main thread
    // before the loop, and an Apple event to a copy that does not answer can
    // wait for minutes: past the limit it is killed.
    (void)run_tool(
        "osascript",
        {"-e", "tell application \"Quillora\" to reopen", "-e", "tell application \"Quillora\" to activate"},
        {.input = ToolStdin::Inherit, .output = ToolOutput::Inherit, .time_limit = config().forward_request_limit});
    return {};
}

// What the two AppleScript lines ask, sent to one process: the re-open
// event (answered by the running copy's delegate), then activation.
void CocoaApp::bring_forward(NSRunningApplication* running) {
    NSAppleEventDescriptor* target = [NSAppleEventDescriptor descriptorWithProcessIdentifier:running.processIdentifier];
    NSAppleEventDescriptor* reopen = [NSAppleEventDescriptor appleEventWithEventClass:kCoreEventClass
                                                                              eventID:kAEReopenApplication
                                                                     targetDescriptor:target
                                                                             returnID:kAutoGenerateReturnID
                                                                        transactionID:kAnyTransactionID];
    // No reply awaited: the main thread never waits on the other copy.
    const auto limit = std::chrono::duration<double>(config().forward_request_limit).count();
    NSError* error = nil;
    (void)[reopen sendEventWithOptions:NSAppleEventSendNoReply timeout:limit error:&error];
    [running activateWithOptions:NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps];
}

// The re-open Apple event reaches this copy through NSApplication's own
// delegate; there is nothing to bind.
std::expected<void, std::string> CocoaApp::listen_for_reopen(const std::filesystem::path&) { return {}; }

// The folder opens in the Finder, as a double-click on it would.
std::expected<void, std::string> CocoaApp::open_folder(const std::filesystem::path& folder) {
    NSURL* url = [NSURL fileURLWithPath:ns(folder.string()) isDirectory:YES];
    if (url && [NSWorkspace.sharedWorkspace openURL:url]) return {};
    return std::unexpected("the Finder could not open " + folder.string());
}

// The menu bar always hosts status items, so create_tray does not fail
// for want of a host.
void CocoaApp::watch_tray_host(std::function<void(App&)>) {}

void CocoaApp::did_finish_launching() {
    install_main_menu(ns(config().manifest->product_name));
    ready();
}

void CocoaApp::boot_settled() {
    if (!boot_activity_) return;
    [NSProcessInfo.processInfo endActivity:boot_activity_];
    boot_activity_ = nil;
}

std::unique_ptr<WindowCore> CocoaApp::make_window_impl(const manifest::WindowSettings& settings) {
    return std::make_unique<CocoaWindow>(*this, settings, start_uri(settings));
}

// Windows are made once AppKit has finished launching.
void CocoaApp::schedule_ready_impl() {}

void CocoaApp::run_loop_impl() {
    // Only a copy that runs its loop becomes a regular application with a
    // Dock icon: one that gives way to a running copy never gets here.
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    delegate_ = [[QPAppDelegate alloc] init];
    delegate_.app = this;
    NSApp.delegate = delegate_;
    // Begun before the windows are made: set-up starts the boot right after them.
    boot_activity_ = [NSProcessInfo.processInfo beginActivityWithOptions:NSActivityUserInitiated
                                                                  reason:@"starting the services behind the splash"];
    [NSApp run];
    boot_settled();
}

void CocoaApp::quit_loop_impl() {
    [NSApp stop:nil];
    // stop: takes effect after the next event; post one so it does not wait for the user.
    [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                        location:NSZeroPoint
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:0
                                           data1:0
                                           data2:0]
             atStart:YES];
}

void CocoaApp::post_impl(std::function<void()> task) {
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    dispatch_async(dispatch_get_main_queue(), ^{
        (*shared)();
    });
}

void CocoaApp::watch_exit_signals_impl() {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(signo, SIG_IGN);  // delivered through the dispatch source below instead
        dispatch_source_t source =
            dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, signo, 0, dispatch_get_main_queue());
        dispatch_source_set_event_handler(source, ^{
            begin_exit(0, exit_signal_text(signo));
        });
        dispatch_resume(source);
        signal_sources_.push_back(source);
    }
}

void CocoaApp::unwatch_exit_signals_impl() {
    for (dispatch_source_t source : signal_sources_) dispatch_source_cancel(source);
    signal_sources_.clear();
}

}  // namespace quillora::platform::cocoa

namespace quillora::platform {

std::expected<std::shared_ptr<App>, std::string> create_app(AppConfig config) {
    [NSApplication sharedApplication];
    return std::make_shared<cocoa::CocoaApp>(std::move(config));
}

}  // namespace quillora::platform

@implementation QPAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)note {
    self.app->did_finish_launching();
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
    self.app->reopen();
    return NO;
}
// Cmd-Q, the Dock's Quit, logout, restart and shutdown. Never cancelled: a
// cancel here would also cancel the user's logout or shutdown.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    return NSTerminateNow;
}
// AppKit calls exit() once this returns, and exit() runs the static
// destructors while the boot thread may still be in a probe: the normal exit
// path stops every child, then the process ends here as main would end it.
- (void)applicationWillTerminate:(NSNotification*)note {
    self.app->end_process(0, "quit from the application menu, the Dock or the end of the session");
}
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return NO;
}
@end
