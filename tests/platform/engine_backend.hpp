#pragma once
// The contract on a backend with a real web engine, in this process: the page
// side runs for real, and reports back through the bridge itself (commands
// the wrapper answers for any page). Pages other than the built-in ones are
// served from loopback.
#include <cstdlib>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "backend.hpp"
#include "base/identity.hpp"
#include "support/loopback_http_server.hpp"
#include "platform/bridge.hpp"

namespace quillora::platform::contract {
using namespace std::chrono_literals;

// A page that reports, from its own origin, the outcome of a direct post
// from a cross-origin frame that never saw the token. The bridge itself must
// not be there, nor reachable through the top page. @HANDLER@: the
// engine's script message handler.
inline constexpr const char* kFrame = R"(<!doctype html><script>
let reached = typeof window.quillora !== "undefined" ? "the bridge script runs in the frame" : "";
try { top.quillora; reached = reached || "the top page's bridge is reachable from the frame"; } catch (e) {}
if (reached) parent.postMessage(reached, "*");
else window.webkit.messageHandlers.@HANDLER@.postMessage("forged\necho\n{\"text\":\"frame\"}").then(
  () => parent.postMessage("ok", "*"),
  (e) => parent.postMessage("error:" + (e && e.message ? e.message : String(e)), "*"));
</script>)";

class EngineBackend : public Backend {
public:
    EngineBackend() {
        const std::string other = "http://localhost:" + std::to_string(server_.port());
        server_.set("/page", reply("<!doctype html><title>backend</title><p>backend page"));
        server_.set("/frame-host",
                    reply("<!doctype html><script>window.addEventListener('message', (e) => { window.__frame = "
                          "e.data; });</script><iframe src='" +
                          other + "/frame'></iframe>"));
        std::string frame = kFrame;
        frame.replace(frame.find("@HANDLER@"), 9, kBridgeHandlerName);
        server_.set("/frame", reply(frame));
    }

    Builder::Factory factory() override { return create_app; }

    CommandHandler wrap(CommandHandler handler) override {
        return [this, handler](App& app, const Invocation& call) -> CommandResult {
            if (call.command == "__report" || call.command == "__here") {
                auto args = parse_bridge_args(call.args_json);
                if (!args) return std::unexpected(args.error());
                std::lock_guard lock(mutex_);
                if (call.command == "__here")
                    here_ = (*args)["href"].text;
                else
                    reports_[(*args)["id"].text] = (*args)["outcome"].text;
                cv_.notify_all();
                return {};
            }
            return handler(app, call);
        };
    }

    std::string backend_origin() override { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::string go_to_backend_page_script() override { return "location.replace('" + backend_page_address() + "')"; }
    std::string backend_page_address() override { return server_.url("/page"); }
    std::string builtin_origin() override { return std::string(kBuiltinScheme) + "://app"; }

    // Another origin's page never loads in the window: the navigation goes
    // to the desktop instead.
    bool can_open(Page page) const override { return page != Page::DataPage && page != Page::OtherOrigin; }

    CommandResult page_invoke(App& app, const PageCall& call) override {
        const std::string other = "http://localhost:" + std::to_string(server_.port());
        std::string target;
        switch (call.page) {
            case Page::Builtin: target = app.builtin_origin() + "/index.html"; break;
            case Page::BackendOrigin: target = backend_page_address(); break;
            case Page::OtherOrigin: target = other + "/page"; break;
            case Page::DataPage: target = "data:text/html,<p>data page"; break;
            case Page::Frame: target = server_.url("/frame-host"); break;
            case Page::GuessedToken: target = backend_page_address(); break;
        }
        // The first answer says where the page is; waiting longer for a page
        // that answers from elsewhere would only wait. No answer yet: the
        // page is still loading, and a navigation now could race it.
        if (look(app, target, 100, /*first_answer=*/true) != target) {
            send(app, "location.href = " + js_string(target));
            if (page_address(app, target) != target) return std::unexpected("could not open " + target);
        }
        if (call.page == Page::Frame) {
            // The frame posts as soon as it loads; its answer lands in the top
            // page. Each look is a report of its own: an empty one (not yet
            // loaded) must not answer the looks after it.
            for (int i = 0; i < 100; ++i) {
                const std::string look_id = std::to_string(++next_id_);
                send(app, "window.quillora.invoke('__report', {id: " + js_string(look_id) +
                              ", outcome: window.__frame === undefined ? '' : String(window.__frame)})");
                if (auto outcome = wait_report(look_id, 200ms); outcome && !outcome->empty())
                    return to_result(*outcome);
                std::this_thread::sleep_for(50ms);
            }
            return std::unexpected(std::string("the frame never answered"));
        }
        const std::string id = std::to_string(++next_id_);
        // The bridge resolves with null and rejects with an Error; a post
        // straight to the engine's handler rejects however the engine does.
        const std::string invoke =
            call.page == Page::GuessedToken
                ? "window.webkit.messageHandlers." + std::string(kBridgeHandlerName) + ".postMessage(" +
                      js_string("guess\n" + call.command + "\n" + call.serialized.value_or("{}")) + ")"
                : "window.quillora.invoke(" + js_string(call.command) + ", (" + call.args_js + "))";
        send(app, "(async () => { let outcome; try { const value = await " + invoke +
                      "; outcome = value === null ? 'ok' : 'resolved with ' + String(value); } catch (e) { "
                      "outcome = e instanceof Error ? 'error:' + e.message : 'not an Error: ' + String(e); } "
                      "window.quillora.invoke('__report', {id: " +
                      js_string(id) + ", outcome: outcome}); })()");
        auto outcome = wait_report(id, 20s);
        if (!outcome) return std::unexpected(std::string("the page never answered"));
        return to_result(*outcome);
    }

    void page_navigate(App& app, const std::string& uri) override {
        send(app, "location.href = " + js_string(uri));
        std::this_thread::sleep_for(1s);  // a refused navigation leaves nothing else to wait for
    }

    std::string page_address(App& app, const std::string& expected) override { return look(app, expected, 100, false); }

private:
    // The page's address once it starts with `expected` (or with
    // `first_answer`, whatever it answers first), or the last one seen after
    // `looks` tries.
    std::string look(App& app, const std::string& expected, int looks, bool first_answer) {
        std::string seen;
        for (int i = 0; i < looks; ++i) {
            {
                std::lock_guard lock(mutex_);
                here_.clear();
            }
            send(app, "window.quillora && window.quillora.invoke('__here', {href: location.href})");
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, 200ms, [&] { return !here_.empty(); })) {
                seen = here_;
                if (first_answer || seen.starts_with(expected)) return seen;
                lock.unlock();
                std::this_thread::sleep_for(100ms);
            }
        }
        return seen;
    }

    static test::CannedReply reply(std::string body) {
        test::CannedReply r;
        r.body = std::move(body);
        return r;
    }
    static std::string js_string(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    static CommandResult to_result(const std::string& outcome) {
        if (outcome == "ok") return {};
        return std::unexpected(outcome.starts_with("error:") ? outcome.substr(6) : outcome);
    }
    void send(App& app, std::string script) {
        app.dispatch([&app, script = std::move(script)] {
            if (auto* w = app.window(kMainWindowLabel)) w->eval_script(script);
        });
    }
    std::optional<std::string> wait_report(const std::string& id, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return reports_.contains(id); })) return std::nullopt;
        return reports_[id];
    }

    test::LoopbackHttpServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string here_;
    std::map<std::string, std::string> reports_;
    int next_id_ = 0;
};

}  // namespace quillora::platform::contract
