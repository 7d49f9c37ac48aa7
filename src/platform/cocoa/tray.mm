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
    // nothing else, so a left click could never show the window. The
    // button's action opens the menu instead, on the press of either button
    // as a status item's menu opens.
    item_.button.target = target_;
    item_.button.action = @selector(iconPressed:);
    [item_.button sendActionOn:NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown];
}

CocoaTray::~CocoaTray() {
    target_.tray = nullptr;
    target_.onMenu = nullptr;
    item_.button.target = nil;
    [NSStatusBar.systemStatusBar removeStatusItem:item_];
}

void CocoaTray::icon_pressed(NSEvent* event) {
    if (item_.menu) return;  // the menu is open already
    // A Control-click is the secondary click.
    const bool left = event.type == NSEventTypeLeftMouseDown && !(event.modifierFlags & NSEventModifierFlagControl);
    const MouseButton button = left ? MouseButton::Left : MouseButton::Right;
    // The menu's tracking takes the release, so the click is reported whole
    // as it begins: a left click shows the window as the menu opens (after
    // the menu closes would be too late, with quit chosen in it).
    if (settings_.on_icon) {
        settings_.on_icon(app_, TrayEvent{TrayEventKind::Click, button, ButtonState::Down});
        settings_.on_icon(app_, TrayEvent{TrayEventKind::Click, button, ButtonState::Up});
    }
    if (!menu_) return;
    // Held here: a choice in the menu may end this object before the click returns.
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
- (void)iconPressed:(id)sender {
    if (self.tray) self.tray->icon_pressed(NSApp.currentEvent);
}
@end
