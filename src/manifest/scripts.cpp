#include "manifest/scripts.hpp"

#include "manifest/splash_look.hpp"

namespace quillora::manifest {
namespace {

constexpr std::string_view kNavigationHead = "window.location.replace('";
constexpr std::string_view kNavigationTail = "')";

// The page replaces the splash's body but keeps its style sheet, whose
// `main` centres one upper-case line in a row: the failure page undoes that,
// so a path reads in its own case, above the pointer to the logs, selectable.
constexpr std::string_view kFailureHead =
    R"(document.body.innerHTML='<main style="display:block;min-height:0;text-transform:none;)"
    R"(letter-spacing:normal;text-align:left;user-select:text;-webkit-user-select:text;)"
    R"(font:14px/1.5 system-ui,sans-serif;padding:40px;max-width:40rem">)"
    R"(<h1 style="margin:0 0 .75rem;font-size:20px;font-weight:600;color:#2b2f2b">)";
constexpr std::string_view kFailureSummary = R"(</h1><p style="margin:0;color:#2b2f2b">)";
// The details are the boot's own words (paths, addresses, a service's last
// log line): smaller, in a fixed-width face, and broken anywhere.
constexpr std::string_view kFailureDetails =
    R"(</p><p style="margin:.75rem 0 0;color:#2b2f2b;font:12px/1.5 ui-monospace,Menlo,monospace;)"
    R"(overflow-wrap:anywhere">)";
constexpr std::string_view kFailurePointer = R"(</p><p style="margin:1rem 0 0;color:#6a706a">)";
constexpr std::string_view kFailureButtons =
    R"(</p><p style="margin:1.5rem 0 0;display:flex;gap:.5rem;flex-wrap:wrap">)"
    R"(<button type="button" id="quillora-try-again" style="font:inherit;padding:.4rem .9rem">)";
constexpr std::string_view kFailureOpenLogs =
    R"(</button><button type="button" id="quillora-open-logs" style="font:inherit;padding:.4rem .9rem">)";
constexpr std::string_view kFailureQuit =
    R"(</button><button type="button" id="quillora-quit" style="font:inherit;padding:.4rem .9rem">)";
constexpr std::string_view kFailureOpenFailed =
    R"(</button></p><p id="quillora-open-failed" hidden style="margin:1rem 0 0;color:#8a2b2b">)";
// A rejected call (say, no file manager) is the shell's to log; the page
// stays, and for the logs button shows its line.
constexpr std::string_view kFailureTail =
    R"(</p></main>';(function(){var q=window.quillora;)"
    R"(function wire(id,command,failed){var b=document.getElementById(id);if(b&&q)b.onclick=function(){)"
    R"(q.invoke(command).catch(function(){var f=failed&&document.getElementById(failed);if(f)f.hidden=false})}})";
constexpr std::string_view kLogsPlaceholder = "{logs}";

constexpr std::string_view kFirstPaintHandler = "quilloraPainted";

constexpr std::string_view kLineSeparator = "\u2028";
constexpr std::string_view kParagraphSeparator = "\u2029";

}  // namespace

std::string escape_for_single_quoted_script(std::string_view address) {
    std::string out;
    out.reserve(address.size() + 8);
    for (char c : address) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else
            out += c;
    }
    return out;
}

// The message lands inside a single-quoted script string that is then parsed
// as markup. It can hold the last line of a child's output log or a path from
// the environment, so it is made inert as text on both levels: markup
// characters are escaped, and the line breaks a script string cannot hold
// become spaces.
std::string escape_as_inert_page_text(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    for (std::size_t i = 0; i < message.size(); ++i) {
        std::string_view rest = message.substr(i);
        if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
            out += ' ';
            i += kLineSeparator.size() - 1;
            continue;
        }
        switch (char c = message[i]) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\u2019"; break;
            case '\n':
            case '\r': out += ' '; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string navigation_script(std::string_view address) {
    std::string out(kNavigationHead);
    out += escape_for_single_quoted_script(address);
    out += kNavigationTail;
    return out;
}

namespace {

// "{logs}" in a label becomes the folder.
std::string with_logs_folder(std::string_view label, std::string_view logs_folder) {
    std::string out(label);
    if (auto at = out.find(kLogsPlaceholder); at != std::string::npos)
        out.replace(at, kLogsPlaceholder.size(), logs_folder);
    return out;
}

}  // namespace

std::string failure_page_script(std::string_view message, std::string_view logs_folder,
                                const FailurePageLabels& labels) {
    std::string out(kFailureHead);
    out += escape_as_inert_page_text(labels.heading);
    out += kFailureSummary;
    out += escape_as_inert_page_text(labels.summary);
    out += kFailureDetails;
    out += escape_as_inert_page_text(message);
    out += kFailurePointer;
    out += escape_as_inert_page_text(with_logs_folder(labels.see_logs, logs_folder));
    out += kFailureButtons;
    out += escape_as_inert_page_text(labels.try_again);
    out += kFailureOpenLogs;
    out += escape_as_inert_page_text(labels.open_logs);
    out += kFailureQuit;
    out += escape_as_inert_page_text(labels.quit);
    out += kFailureOpenFailed;
    out += escape_as_inert_page_text(with_logs_folder(labels.open_failed, logs_folder));
    out += kFailureTail;
    out += "wire('quillora-try-again','";
    out += kTryAgainCommand;
    out += "');wire('quillora-open-logs','";
    out += kOpenLogsFolderCommand;
    out += "','quillora-open-failed');wire('quillora-quit','";
    out += kQuitAppCommand;
    out += "')})()";
    return out;
}

std::string_view first_paint_script_handler() { return kFirstPaintHandler; }

// One object on the splash keeps the texts and the clock (the page's own:
// seconds since the splash began to load); each call replaces the texts,
// the first also starts the clock. Positioned on its own, the
// line never moves the splash text; once the body has been replaced (the
// failure page) the clock stops itself.
std::string splash_line_script(const SplashLine& line) {
    std::string out = "(function(){var s=window.__quilloraSplash;if(!s){s=window.__quilloraSplash={};";
    out +=
        R"(var d=document.createElement('div');d.style.cssText='position:fixed;left:0;right:0;top:calc(50% + 1.5em);)"
        R"(text-align:center;letter-spacing:normal;text-transform:none;font-size:13px;color:#6a706a';)"
        R"(d.hidden=true;var t=document.createElement('div');var bs=document.createElement('div');)"
        R"(d.appendChild(t);d.appendChild(bs);document.body.appendChild(d);)"
        R"(s.tick=function(){if(!d.isConnected){clearInterval(s.timer);return;})"
        R"(var n=Math.floor(performance.now()/1000);if(n<2)return;var x=s.text;d.hidden=false;)"
        R"(t.textContent=x.waiting+(n>=10?' \u00b7 '+x.seconds.replace('{n}',n):'');)"
        // The buttons are made once per language, so a press never meets a new one.
        R"(if(n<30||s.drawn===x)return;s.drawn=x;bs.textContent='';var q=window.quillora;)"
        R"([[x.open,'open_logs_folder'],[x.quit,'quit_app']].forEach(function(p){)"
        R"(var b=document.createElement('button');b.type='button';b.textContent=p[0];)"
        R"(b.style.cssText='font:inherit;margin:.75rem .25rem 0;padding:.3rem .8rem';)"
        R"(b.onclick=function(){if(q)q.invoke(p[1]).catch(function(){})};bs.appendChild(b);});};)"
        R"(s.timer=setInterval(function(){s.tick()},1000);})";
    out += "s.text={waiting:'";
    out += escape_for_single_quoted_script(line.waiting);
    out += "',seconds:'";
    out += escape_for_single_quoted_script(line.seconds);
    out += "',open:'";
    out += escape_for_single_quoted_script(line.open_logs);
    out += "',quit:'";
    out += escape_for_single_quoted_script(line.quit);
    out += "'};s.tick();})()";
    return out;
}

// Injected at document start into every top-level page: the handler is taken
// before the page's own scripts could replace window.webkit. One frame is not
// enough: the first animation frame runs before its paint, the second once
// the first has been handed to the compositor.
std::string first_paint_script() {
    std::string out = "(function () { var handler = window.webkit.messageHandlers.";
    out += kFirstPaintHandler;
    out += R"(;
  if (!handler) return;
  var frames = function () {
    requestAnimationFrame(function () { requestAnimationFrame(function () { handler.postMessage(''); }); });
  };
  if (document.readyState === 'complete') frames();
  else window.addEventListener('load', frames, { once: true });
})();)";
    return out;
}

}  // namespace quillora::manifest
