#include "manifest/scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quillora::manifest {
namespace {

TEST(Scripts, EscapeTable) {
    struct Case {
        std::string_view input, script_string, page_text;
    };
    const Case cases[] = {
        {"", "", ""},
        {"http://127.0.0.1:8000/?v=1700000000", "http://127.0.0.1:8000/?v=1700000000",
         "http://127.0.0.1:8000/?v=1700000000"},
        {"it's", R"(it\'s)", "it\u2019s"},
        {R"(C:\tmp)", R"(C:\\tmp)", R"(C:\\tmp)"},
        // Backslash first, so the backslash added for the apostrophe is not doubled again.
        {R"(\')", R"(\\\')", "\\\\\u2019"},
        {"line one\nline two\n", "line one\nline two\n", "line one line two "},
        {"a\r\nb", "a\r\nb", "a  b"},
        {"a\u2028b\u2029c", "a\u2028b\u2029c", "a b c"},
        {"a\u2027b\u202ac", "a\u2027b\u202ac", "a\u2027b\u202ac"},  // neighbours stay
        {"cut \xe2\x80", "cut \xe2\x80", "cut \xe2\x80"},           // truncated sequence at the end
        {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {R"(a & b "q")", R"(a & b "q")", "a &amp; b &quot;q&quot;"},
        {"&amp;", "&amp;", "&amp;amp;"},
        {"start qdrant: not found (exit 2)", "start qdrant: not found (exit 2)", "start qdrant: not found (exit 2)"},
        {"数据 — ok", "数据 — ok", "数据 — ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_for_single_quoted_script(c.input), c.script_string) << c.input;
        EXPECT_EQ(escape_as_inert_page_text(c.input), c.page_text) << c.input;
    }
}

// The failure page's fixed parts: one left-aligned column that undoes the
// splash's centred upper-case row; heading, message, log pointer, buttons,
// then the buttons wired to the shell's commands.
const std::string kFailureHead =
    R"(document.body.innerHTML='<main style="display:block;min-height:0;text-transform:none;)"
    R"(letter-spacing:normal;text-align:left;user-select:text;-webkit-user-select:text;)"
    R"(font:14px/1.5 system-ui,sans-serif;padding:40px;max-width:40rem">)"
    R"(<h1 style="margin:0 0 .75rem;font-size:20px;font-weight:600;color:#2b2f2b">)";
const std::string kFailureMessage = R"(</h1><p style="margin:0;color:#2b2f2b;overflow-wrap:anywhere">)";
const std::string kFailurePointer = R"(</p><p style="margin:1rem 0 0;color:#6a706a">See )";
const std::string kFailureButtons =
    R"(</p><p style="margin:1.5rem 0 0;display:flex;gap:.5rem;flex-wrap:wrap">)"
    R"(<button type="button" id="quillora-try-again" style="font:inherit;padding:.4rem .9rem">)";
const std::string kFailureOpenLogs =
    R"(</button><button type="button" id="quillora-open-logs" style="font:inherit;padding:.4rem .9rem">)";
const std::string kFailureQuit =
    R"(</button><button type="button" id="quillora-quit" style="font:inherit;padding:.4rem .9rem">)";
// Hidden until the logs button's call is rejected.
const std::string kFailureOpenFailed =
    R"(</button></p><p id="quillora-open-failed" hidden style="margin:1rem 0 0;color:#8a2b2b">)";
const std::string kFailureTail =
    R"(</p></main>';(function(){var q=window.quillora;)"
    R"(function wire(id,command,failed){var b=document.getElementById(id);if(b&&q)b.onclick=function(){)"
    R"(q.invoke(command).catch(function(){var f=failed&&document.getElementById(failed);if(f)f.hidden=false})}})"
    R"(wire('quillora-try-again','try_again');)"
    R"(wire('quillora-open-logs','open_logs_folder','quillora-open-failed');wire('quillora-quit','quit_app')})())";

std::string failure_page(const std::string& heading, const std::string& message, const std::string& logs,
                         const std::string& try_again, const std::string& open_logs, const std::string& quit,
                         const std::string& open_failed) {
    return kFailureHead + heading + kFailureMessage + message + kFailurePointer + logs + kFailureButtons + try_again +
           kFailureOpenLogs + open_logs + kFailureQuit + quit + kFailureOpenFailed + open_failed + kFailureTail;
}

TEST(Scripts, ExactScripts) {
    struct Case {
        std::string built, want;
    };
    const std::string en = "Quillora could not start", again = "Try again", open = "Open logs folder", quit = "Quit";
    const auto failed = [](const std::string& logs) {
        return "No program could open the folder. The logs are in " + logs;
    };
    const Case cases[] = {
        {navigation_script("http://127.0.0.1:8000/?v=1700000000"),
         "window.location.replace('http://127.0.0.1:8000/?v=1700000000')"},
        {navigation_script("http://127.0.0.1:8000/it's"), R"(window.location.replace('http://127.0.0.1:8000/it\'s'))"},
        {navigation_script(""), "window.location.replace('')"},
        {failure_page_script("", ""), failure_page(en, "", "", again, open, quit, failed(""))},
        {failure_page_script("backend didn't answer\n<b>x</b> \\", "~/.local/share/Quillora/logs/"),
         failure_page(en, "backend didn\u2019t answer &lt;b&gt;x&lt;/b&gt; \\\\", "~/.local/share/Quillora/logs/",
                      again, open, quit, failed("~/.local/share/Quillora/logs/"))},
        {failure_page_script("Start /tmp/Res/Qdrant", "/srv/o'<b>/logs/"),
         failure_page(en, "Start /tmp/Res/Qdrant", "/srv/o\u2019&lt;b&gt;/logs/", again, open, quit,
                      failed("/srv/o\u2019&lt;b&gt;/logs/"))},
        // The labels are the caller's, escaped like the message.
        {failure_page_script("m", "l", {"Quillora 无法启动", "重试", "打开日志文件夹", "退出", "没有 {logs}。"}),
         failure_page("Quillora 无法启动", "m", "l", "重试", "打开日志文件夹", "退出", "没有 l。")},
        {failure_page_script("m", "l", {"it's <b>", "x>", "a\nb", "\\", "<{logs}>"}),
         failure_page("it\u2019s &lt;b&gt;", "m", "l", "x&gt;", "a b", "\\\\", "&lt;l&gt;")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.want);
}

// Reads the single-quoted string literal that starts at `from` the way a
// script engine would; nothing if it is not closed on the same line.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view script, std::size_t from) {
    std::string value;
    for (std::size_t i = from; i < script.size(); ++i) {
        char c = script[i];
        if (c == '\n' || c == '\r' || script.substr(i).starts_with("\u2028") || script.substr(i).starts_with("\u2029"))
            return std::nullopt;
        if (c == '\'') return std::pair{value, i + 1};
        if (c == '\\') {
            if (++i == script.size()) return std::nullopt;
            c = script[i];
        }
        value += c;
    }
    return std::nullopt;
}

TEST(Scripts, HostileTextStaysInsideTheString) {
    // Addresses are the shell's own loopback URLs, so line breaks are not
    // expected there; messages may carry anything.
    const std::string_view addresses[] = {
        "'); alert(1); ('", R"(\'); alert(1); //)", "\\", "a\\\\'b", "http://127.0.0.1:8000/?v=1#'",
    };
    for (std::string_view address : addresses) {
        std::string nav = navigation_script(address);
        constexpr std::size_t head = std::string_view("window.location.replace('").size();
        auto literal = read_literal(nav, head);
        ASSERT_TRUE(literal) << nav;
        EXPECT_EQ(literal->first, address) << "the page must navigate to the address unchanged";
        EXPECT_EQ(nav.substr(literal->second), ")");
    }

    const std::string_view messages[] = {
        "'); alert(1); ('", R"(\'); alert(1); //)",  "\\",
        "a\\\\'b",          "x\ny\rz\u2028w\u2029v", "<script>alert(1)</script><img src=x onerror=alert(1)>",
    };
    for (std::string_view message : messages) {
        std::string page = failure_page_script(message, message, {message, message, message, message, message});
        constexpr std::size_t head = std::string_view("document.body.innerHTML='").size();
        auto literal = read_literal(page, head);
        ASSERT_TRUE(literal) << page;
        // What follows the markup is the template's own wiring, untouched.
        EXPECT_EQ(page.substr(literal->second), kFailureTail.substr(kFailureTail.find("';") + 1)) << page;
        // The markup is only the template's: <main>, <h1>, four <p>, three
        // <button>, and their ends.
        EXPECT_EQ(std::count(literal->first.begin(), literal->first.end(), '<'), 18) << page;
    }
}

}  // namespace
}  // namespace quillora::manifest
