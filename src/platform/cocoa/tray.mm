// The tray: an NSStatusItem in the menu bar with the program's menu.
#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {

namespace {

// Status items are drawn 18 points high in a menu bar 22 to 24 points thick.
constexpr CGFloat kIconPoints = 18;

// The icon's PNG file decoded by AppKit; nil when it cannot be or its size
// disagrees with the one the program gave it.
NSBitmapImageRep* bitmap_of(const manifest::IconPng& icon) {
    NSData* png = [NSData dataWithBytes:icon.png.data() length:icon.png.size()];
    NSBitmapImageRep* rep = [NSBitmapImageRep imageRepWithData:png];
    if (!rep || rep.pixelsWide != static_cast<NSInteger>(icon.width) ||
        rep.pixelsHigh != static_cast<NSInteger>(icon.height))
        return nil;
    return rep;
}

// The same drawing for 1x and 2x screens (18 and 36 device pixels), each
// the smallest of the program's sizes that is at least that big: AppKit
// picks the one for the screen and only ever scales down.
NSImage* menu_bar_image() {
    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(kIconPoints, kIconPoints)];
    for (std::uint32_t scale : {1u, 2u}) {
        NSBitmapImageRep* rep = bitmap_of(manifest::app_icon_for(static_cast<std::uint32_t>(kIconPoints) * scale));
        if (!rep) continue;
        rep.size = NSMakeSize(kIconPoints, kIconPoints);  // its pixels spread over 18 points
        [image addRepresentation:rep];
    }
    return image.representations.count ? image : nil;
}

}  // namespace

CocoaTray::CocoaTray(CocoaApp& app, TraySettings settings) : app_(app), settings_(std::move(settings)) {
    item_ = [NSStatusBar.systemStatusBar statusItemWithLength:NSSquareStatusItemLength];
    item_.button.toolTip = ns(settings_.tooltip);
    // The application's icon (not a template image): whether it has one is
    // the program's choice; the sizes come from the same drawing.
    if (settings_.icon) item_.button.image = menu_bar_image();
    target_ = [[QPMenuTarget alloc] init];
    target_.app = &app;
    target_.onMenu = &settings_.on_menu;
    target_.tray = this;
    (void)set_menu(settings_.menu);
    // No menu held by the item: AppKit would open it on every click and send
    // nothing else, so a left click could never show the window. The button
    // reports a click of either button once it is released, as any button
    // does, and the menu opens after that.
    item_.button.target = target_;
    item_.button.action = @selector(iconClicked:);
    [item_.button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp];
}

CocoaTray::~CocoaTray() {
    target_.tray = nullptr;
    target_.onMenu = nullptr;
    item_.button.target = nil;
    [NSStatusBar.systemStatusBar removeStatusItem:item_];
}

void CocoaTray::icon_clicked(NSEvent* event) {
    if (item_.menu || menu_queued_) return;  // the menu is open already, or about to open
    // A Control-click is the secondary click; a press from an assistive
    // technology, with no mouse event, the primary one.
    const bool secondary =
        event && (event.type == NSEventTypeRightMouseUp || (event.modifierFlags & NSEventModifierFlagControl) != 0);
    const MouseButton button = secondary ? MouseButton::Right : MouseButton::Left;
    // Reported before the menu opens: a left click shows the window as the
    // menu opens (after the menu closes would be too late, with quit chosen
    // in it).
    if (settings_.on_icon) {
        settings_.on_icon(app_, TrayEvent{TrayEventKind::Click, button, ButtonState::Down});
        settings_.on_icon(app_, TrayEvent{TrayEventKind::Click, button, ButtonState::Up});
    }
    if (!menu_) return;
    // Opened from the run loop, once AppKit has finished with this click: not
    // from inside the button's own tracking of it.
    menu_queued_ = true;
    QPMenuTarget* target = target_;
    dispatch_async(dispatch_get_main_queue(), ^{
        if (target.tray) target.tray->open_menu();
    });
}

void CocoaTray::open_menu() {
    menu_queued_ = false;
    if (!menu_ || item_.menu) return;
    // Held here: a choice in the menu may end this object before the menu returns.
    NSStatusItem* item = item_;
    NS_VALID_UNTIL_END_OF_SCOPE QPMenuTarget* target = target_;
    item.menu = menu_;
    [item.button performClick:nil];  // opens the menu under the icon; returns once it has closed
    item.menu = nil;
    (void)target;
}

std::expected<void, std::string> CocoaTray::set_menu(const std::vector<MenuItem>& items) {
    NSMenu* menu = [[NSMenu alloc] init];
    menu.autoenablesItems = NO;
    for (const auto& entry : items) {
        NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:ns(entry.label) action:@selector(choose:) keyEquivalent:@""];
        mi.target = target_;
        mi.representedObject = ns(entry.id);
        [menu addItem:mi];
    }
    menu_ = menu;
    // Relabelled while open (a page call during the menu's tracking): the new
    // one shows from the next click on.
    return {};
}

}  // namespace quillora::platform::cocoa

@implementation QPMenuTarget
- (void)choose:(NSMenuItem*)item {
    if (self.onMenu && *self.onMenu)
        (*self.onMenu)(*self.app, quillora::platform::cocoa::to_std(item.representedObject));
}
- (void)iconClicked:(id)sender {
    if (self.tray) self.tray->icon_clicked(NSApp.currentEvent);
}
@end
