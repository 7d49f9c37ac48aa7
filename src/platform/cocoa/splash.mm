// The splash in the window's first frame. WebKit needs its own processes
// before it can paint anything, so AppKit draws the splash page's look over
// the web view (a layer-backed view with one text field) and steps aside once
// the page reports its first painted frame, drawn the same under it. The
// container, the cover and the window share the splash background, and the
// view draws none of its own, so no frame between pages or after a content
// process ended shows another colour.
#include "manifest/splash_look.hpp"
#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {
namespace {

NSColor* srgb(const manifest::Rgba8& c) {
    return [NSColor colorWithSRGBRed:c.r / 255.0 green:c.g / 255.0 blue:c.b / 255.0 alpha:c.a / 255.0];
}

// The generic families of the page's font list are the system's own face in
// WebKit, as here; CSS pixels are points.
NSFont* splash_font() {
    const auto& look = manifest::kSplashLook;
    for (std::string_view family : look.font_families) {
        if (family == "ui-sans-serif" || family == "system-ui" || family == "sans-serif") break;
        if (NSFont* font = [NSFontManager.sharedFontManager fontWithFamily:ns(family)
                                                                    traits:0
                                                                    weight:5
                                                                      size:look.font_px])
            return font;
    }
    return [NSFont systemFontOfSize:look.font_px];
}

}  // namespace

NSView* CocoaWindow::wrap_in_splash(const manifest::WindowSettings& s) {
    const auto& look = manifest::kSplashLook;
    QPBackdrop* content = [[QPBackdrop alloc] initWithFrame:NSMakeRect(0, 0, s.width, s.height)];
    content.fill = srgb(s.background);
    content.wantsLayer = YES;
    webview_.frame = content.bounds;
    webview_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [content addSubview:webview_];
    // Until a page paints, and after its content process ended, the colour
    // past the page's edges is the splash background too.
    webview_.underPageBackgroundColor = srgb(s.background);

    paint_watcher_ = [[QPPaintWatcher alloc] init];
    paint_watcher_.window = this;
    [content_ addScriptMessageHandler:paint_watcher_
                         contentWorld:WKContentWorld.pageWorld
                                 name:ns(manifest::first_paint_script_handler())];
    [content_ addUserScript:[[WKUserScript alloc] initWithSource:ns(manifest::first_paint_script())
                                                   injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                forMainFrameOnly:YES]];

    QPBackdrop* cover = [[QPBackdrop alloc] initWithFrame:content.bounds];
    cover.fill = srgb(look.background);
    cover.passesClicks = YES;  // the page's from the start
    cover.wantsLayer = YES;
    cover.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    NSDictionary* attributes = @{
        NSFontAttributeName : splash_font(),
        NSForegroundColorAttributeName : srgb(look.ink),
        // After every character, the last one too, as CSS letter-spacing.
        NSKernAttributeName : @(look.letter_spacing_em * look.font_px),
    };
    NSTextField* line =
        [NSTextField labelWithAttributedString:[[NSAttributedString alloc] initWithString:ns(look.shown_text)
                                                                               attributes:attributes]];
    [line sizeToFit];
    // Centred both ways, as the page's flex box centres its one line.
    const NSSize size = line.frame.size, room = cover.bounds.size;
    line.frame = [cover backingAlignedRect:NSMakeRect((room.width - size.width) / 2, (room.height - size.height) / 2,
                                                      size.width, size.height)
                                   options:NSAlignAllEdgesNearest];
    line.autoresizingMask = NSViewMinXMargin | NSViewMaxXMargin | NSViewMinYMargin | NSViewMaxYMargin;
    [cover addSubview:line];
    [content addSubview:cover positioned:NSWindowAbove relativeTo:webview_];
    cover_ = cover;
    return content;
}

// Once: later pages paint over the same background by themselves.
void CocoaWindow::uncover() {
    if (!cover_) return;
    [cover_ removeFromSuperview];
    cover_ = nil;
    stop_watching_paint();
}

void CocoaWindow::stop_watching_paint() {
    if (!paint_watcher_) return;
    [content_ removeScriptMessageHandlerForName:ns(manifest::first_paint_script_handler())
                                   contentWorld:WKContentWorld.pageWorld];
    paint_watcher_.window = nullptr;
    paint_watcher_ = nil;
}

}  // namespace quillora::platform::cocoa

@implementation QPPaintWatcher
- (void)userContentController:(WKUserContentController*)controller didReceiveScriptMessage:(WKScriptMessage*)message {
    if (self.window && message.frameInfo.isMainFrame) self.window->uncover();
}
@end

@implementation QPBackdrop
- (BOOL)wantsUpdateLayer {
    return YES;
}
- (void)updateLayer {
    self.layer.backgroundColor = self.fill.CGColor;
}
- (NSView*)hitTest:(NSPoint)point {
    return self.passesClicks ? nil : [super hitTest:point];
}
@end
