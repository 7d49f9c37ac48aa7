// The tray: an NSStatusItem in the menu bar with the program's menu.
#include <cstring>

#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {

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

CocoaTray::~CocoaTray() { [NSStatusBar.systemStatusBar removeStatusItem:item_]; }

std::expected<void, std::string> CocoaTray::set_menu(const std::vector<MenuItem>& items) {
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

}  // namespace quillora::platform::cocoa

@implementation QPMenuTarget
- (void)choose:(NSMenuItem*)item {
    if (self.onMenu && *self.onMenu)
        (*self.onMenu)(*self.app, quillora::platform::cocoa::to_std(item.representedObject));
}
@end
