// The contract on the Cocoa backend: WKWebView runs the page side for real.
// Built on macOS only.
#import <AppKit/AppKit.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine_backend.hpp"

namespace quillora::platform::contract {
namespace {

class CocoaBackend final : public EngineBackend {
public:
    Builder::Factory factory() override { return create_app; }
    std::optional<WindowFrame> window_frame(App&) override {
        for (NSWindow* window in NSApp.windows) {
            if (![window.title isEqualToString:[NSString stringWithUTF8String:kProductName]]) continue;
            const NSWindowStyleMask style = window.styleMask;
            return WindowFrame{(style & NSWindowStyleMaskResizable) != 0, (style & NSWindowStyleMaskClosable) != 0,
                               (style & NSWindowStyleMaskTitled) != 0, window.level >= NSFloatingWindowLevel,
                               !window.excludedFromWindowsMenu &&
                                   (window.collectionBehavior & NSWindowCollectionBehaviorIgnoresCycle) == 0};
        }
        return std::nullopt;
    }
    // As the title bar's close button does: the window delegate decides.
    void user_close(App& app) override {
        app.dispatch([] {
            for (NSWindow* window in NSApp.windows)
                if ([window.title isEqualToString:[NSString stringWithUTF8String:kProductName]])
                    [window performClose:nil];
        });
    }
};

}  // namespace

Backend& backend() {
    static CocoaBackend* instance = new CocoaBackend;
    return *instance;
}

}  // namespace quillora::platform::contract

// AppKit runs on the first thread only: the apps run here, the tests beside.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::thread([] { std::exit(RUN_ALL_TESTS()); }).detach();
    quillora::platform::contract::serve_loop_jobs_forever();
}
