// What the web view asks of us: built-in pages through the custom URL scheme,
// and the bridge's messages with the caller's identity as WebKit reports it.
#include "platform/cocoa/cocoa_app.hpp"

namespace quillora::platform::cocoa {
namespace {

// "scheme://host[:port]" as WebKit reports the frame's origin.
std::string origin_text(WKSecurityOrigin* origin) {
    std::string text = to_std(origin.protocol) + "://" + to_std(origin.host);
    if (origin.port) text += ":" + std::to_string(static_cast<long>(origin.port));
    return text;
}

}  // namespace

bool is_builtin(NSString* scheme, NSString* host) {
    return [scheme isEqualToString:@(kScheme)] && [host isEqualToString:@(kSchemeHost)];
}

}  // namespace quillora::platform::cocoa

namespace cocoa = quillora::platform::cocoa;

@implementation QPSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    NSURL* url = task.request.URL;
    NSString* path = url.path.length ? url.path : @"/";
    // Registered for the scheme; only the one host serves the pages.
    auto asset = cocoa::is_builtin(url.scheme, url.host) && url.port == nil
                     ? quillora::manifest::asset_lookup(cocoa::to_std(path))
                     : std::nullopt;
    if (!asset) {
        [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                                   code:NSURLErrorFileDoesNotExist
                                               userInfo:@{NSLocalizedDescriptionKey : @"not found"}]];
        return;
    }
    NSData* body = [NSData dataWithBytes:asset->bytes.data() length:asset->bytes.size()];
    auto* response = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                 statusCode:200
                                                HTTPVersion:@"HTTP/1.1"
                                               headerFields:@{@"Content-Type" : cocoa::ns(asset->mime)}];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

@implementation QPBridge
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* error))reply {
    // Identity comes from WebKit, never from what the page sent.
    WKSecurityOrigin* origin = message.frameInfo.securityOrigin;
    quillora::platform::BridgeCaller caller;
    caller.main_frame = message.frameInfo.isMainFrame;
    caller.origin = cocoa::origin_text(origin);
    caller.builtin = cocoa::is_builtin(origin.protocol, origin.host) && origin.port == 0;
    // The script posts one string; anything else did not come from it.
    std::string body = [message.body isKindOfClass:NSString.class] ? cocoa::to_std(message.body) : "";
    auto result = self.window->bridge_message(caller, body);
    if (result)
        reply(NSNull.null, nil);
    else
        reply(nil, cocoa::ns(result.error()));
}
@end
