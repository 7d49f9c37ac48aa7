// The Linux application shell with a recording command handler, for the
// run-loop and failure-page tests: every run event and every call that
// reaches the handler is printed as one line, after the application's name
// as assistive technology hears it. With PROBE_FAILURE_MESSAGE set,
// "hello" from the built-in page turns the splash into the failure page for
// that message as the vector store's (in Chinese with PROBE_FAILURE_CHINESE=1) and has
// the page report what it shows (command "page"). With PROBE_OPEN_FAILS=1 the
// handler rejects "open_logs_folder", and the page presses that button
// before it reports.
#include <atk/atk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/identity.hpp"
#include "manifest/manifest.hpp"
#include "manifest/scripts.hpp"
#include "manifest/words.hpp"
#include "platform/bridge.hpp"
#include "platform/platform.hpp"

namespace {

using namespace quillora;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::atomic<bool> g_greeted{false};

bool open_fails() {
    const char* fails = std::getenv("PROBE_OPEN_FAILS");
    return fails && *fails == '1';
}

// What a reader sees: the text as rendered (innerText applies the styles'
// letter case), where the message stands relative to the log pointer, and
// whether the text can be selected. Numbers travel as text.
constexpr const char* kReportPage = R"(
(() => {
  const report = () => {
  const p = document.querySelectorAll('main p');
  const a = p[1].getBoundingClientRect(), b = p[2].getBoundingClientRect();
  const failed = document.getElementById('quillora-open-failed');
  window.quillora.invoke('page', {
    open_failed: failed.hidden ? 'hidden' : failed.innerText,
    text: JSON.stringify(document.body.innerText),
    above: String(a.bottom <= b.top),
    same_left: String(a.left === b.left),
    select: getComputedStyle(p[1]).webkitUserSelect || getComputedStyle(p[1]).userSelect,
    heading: document.querySelector('main h1').innerText,
    buttons: Array.from(document.querySelectorAll('main button'), (b) => b.innerText).join('|'),
  });
  };
  if (PRESS) {
    document.getElementById('quillora-open-logs').click();
    setTimeout(report, 1000);
  } else {
    report();
  }
})())";

}  // namespace

int main() {
    platform::Builder builder;
    builder
        .invoke_handler([](platform::App& app, const platform::Invocation& call) -> platform::CommandResult {
            std::string line = "invoke " + call.window_label + " " + call.origin +
                               " builtin=" + (call.from_builtin_pages ? "1" : "0") + " " + call.command;
            auto args = platform::parse_bridge_args(call.args_json);
            if (!args) return std::unexpected(args.error());
            for (const auto& [key, arg] : *args) line += " " + key + "=" + (arg.is_text ? arg.text : "~");
            say(line);
            if (call.command == manifest::kOpenLogsFolderCommand && open_fails())
                return std::unexpected(std::string("no program could open it"));
            if (call.command == "hello" && !g_greeted.exchange(true)) {
                if (const char* message = std::getenv("PROBE_FAILURE_MESSAGE")) {
                    const char* chinese = std::getenv("PROBE_FAILURE_CHINESE");
                    const auto labels =
                        manifest::failure_page_labels(manifest::FailureKind::VectorStore, chinese && *chinese == '1');
                    std::string page = manifest::failure_page_script(message, "~/.local/share/Quillora/logs/", labels);
                    std::string report = kReportPage;
                    report.replace(report.find("PRESS"), 5, open_fails() ? "true" : "false");
                    app.dispatch([&app, page, report] {
                        auto* window = app.window(quillora::kMainWindowLabel);
                        window->eval_script(page);
                        window->eval_script(report);
                    });
                }
            }
            return {};
        })
        .setup([](platform::App& app) {
            auto dir = app.resource_dir();
            say("resource_dir " + (dir ? dir->string() : "error " + dir.error()));
            say("builtin_origin " + app.builtin_origin());
            // The application as assistive technology names it.
            AtkObject* root = atk_get_root();
            const char* name = root ? atk_object_get_name(root) : nullptr;
            say(std::string("accessible_name ") + (name ? name : "(none)"));
            // The splash has no logic of its own; greet from it once it is in place.
            std::thread([&app] {
                for (int i = 0; i < 80 && !g_greeted; ++i) {
                    app.dispatch([&app] {
                        if (auto* w = app.window(quillora::kMainWindowLabel))
                            w->eval_script("location.protocol === '" + std::string(quillora::kBuiltinScheme) +
                                           ":' && window.quillora && "
                                           "window.quillora.invoke('hello', {page: 'splash', n: 1})");
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            }).detach();
        });
    auto built = std::move(builder).build(manifest::app_manifest());
    if (!built) {
        say("build failed: " + built.error());
        return 1;
    }
    auto app = *built;
    int status = app->run([](platform::App&, const platform::RunEvent& event) {
        switch (event.kind) {
            case platform::RunEventKind::Ready: say("ready"); break;
            case platform::RunEventKind::ExitRequested: say("exit-requested " + std::to_string(event.exit_code)); break;
            case platform::RunEventKind::Exit: say("exit " + std::to_string(event.exit_code)); break;
            case platform::RunEventKind::Reopen:
                say(std::string("reopen visible=") + (event.has_visible_windows ? "1" : "0"));
                break;
        }
    });
    say("run returned " + std::to_string(status));
    // A request after the loop has ended must still end the process with its status.
    if (const char* late = std::getenv("PROBE_LATE_EXIT")) app->request_exit(std::atoi(late));
    // Like the program: no static tear-down under the toolkit's feet.
    std::fflush(nullptr);
    std::_Exit(status);
}
