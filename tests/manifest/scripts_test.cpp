#include "manifest/scripts.hpp"
#include "manifest/words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

// The failure page as the engine takes it: the markup the script assigns to
// the body, and the script that follows.
struct FailurePage {
    std::string markup, wiring;
};
std::optional<FailurePage> read_failure_page(std::string_view script) {
    constexpr std::string_view head = "document.body.innerHTML='";
    if (!script.starts_with(head)) return std::nullopt;
    auto literal = read_literal(script, head.size());
    if (!literal) return std::nullopt;
    return FailurePage{literal->first, std::string(script.substr(literal->second))};
}

// The text a reader sees inside the first element whose start tag begins
// with `start`: up to the next tag, with the entities the page uses decoded.
std::optional<std::string> shown_text(std::string_view markup, std::string_view start) {
    const std::size_t at = markup.find(start);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open_end = markup.find('>', at);
    const std::size_t close = markup.find('<', open_end);
    if (open_end == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    std::string text(markup.substr(open_end + 1, close - open_end - 1));
    for (auto [entity, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t i = text.find(entity); i != std::string::npos; i = text.find(entity, i + 1))
            text.replace(i, std::string_view(entity).size(), character);
    }
    return text;
}

TEST(Scripts, NavigationScripts) {
    const std::pair<std::string, std::string> cases[] = {
        {navigation_script("http://127.0.0.1:8000/?v=1700000000"),
         "window.location.replace('http://127.0.0.1:8000/?v=1700000000')"},
        {navigation_script("http://127.0.0.1:8000/it's"), R"(window.location.replace('http://127.0.0.1:8000/it\'s'))"},
        {navigation_script(""), "window.location.replace('')"},
    };
    for (const auto& [built, want] : cases) EXPECT_EQ(built, want);
}

// The text of the n-th paragraph (from 0).
std::optional<std::string> paragraph(std::string_view markup, int n) {
    std::size_t at = markup.find("<p");
    for (; n > 0 && at != std::string_view::npos; --n) at = markup.find("<p", at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    return shown_text(markup.substr(at), "<p");
}

// What the failure page must do, whatever its styling: show the heading, the
// summary, the message word for word as the details and the pointer to the
// logs folder as text, in that order (markup in them shown, not obeyed; line
// breaks a script string cannot hold as spaces), offer three buttons wired
// to the shell's commands, and hold the line shown when the logs folder
// could not be opened (with the folder in it).
TEST(Scripts, FailurePageShowsTheMessageThePointerAndTheButtons) {
    struct Case {
        std::string message, logs;
        FailurePageLabels labels;
        std::string heading, summary, shown, pointer, try_again, open_logs, quit, open_failed;
    };
    const FailurePageLabels en;
    const std::string failed = "No program could open the folder. The logs are in ";
    const Case cases[] = {
        {"", "", en, "Quillora could not start", "", "", "See ", "Try again", "Open logs folder", "Quit", failed},
        {"backend didn't answer\n<b>x</b> \\", "~/.local/share/Quillora/logs/", en, "Quillora could not start", "",
         "backend didn\u2019t answer <b>x</b> \\", "See ~/.local/share/Quillora/logs/", "Try again", "Open logs folder",
         "Quit", failed + "~/.local/share/Quillora/logs/"},
        {"Start /tmp/Res/Qdrant", "/srv/o'<b>&/logs/", en, "Quillora could not start", "", "Start /tmp/Res/Qdrant",
         "See /srv/o\u2019<b>&/logs/", "Try again", "Open logs folder", "Quit", failed + "/srv/o\u2019<b>&/logs/"},
        // The labels are the caller's, shown like the message.
        {"m",
         "l",
         {"Quillora 无法启动", "向量存储没有启动。", "详情请查看 {logs}", "重试", "打开日志文件夹", "退出",
          "没有 {logs}。"},
         "Quillora 无法启动",
         "向量存储没有启动。",
         "m",
         "详情请查看 l",
         "重试",
         "打开日志文件夹",
         "退出",
         "没有 l。"},
        {"m",
         "l",
         {"it's <b>", "a\rb", "{logs}<", "x>", "a\nb", "\\", "<{logs}>"},
         "it\u2019s <b>",
         "a b",
         "m",
         "l<",
         "x>",
         "a b",
         "\\",
         "<l>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto page = read_failure_page(failure_page_script(c.message, c.logs, c.labels));
        ASSERT_TRUE(page);
        EXPECT_EQ(shown_text(page->markup, "<h1"), c.heading);
        EXPECT_EQ(paragraph(page->markup, 0), c.summary);
        EXPECT_EQ(paragraph(page->markup, 1), c.shown);
        EXPECT_EQ(paragraph(page->markup, 2), c.pointer);
        EXPECT_EQ(shown_text(page->markup, R"(<button type="button" id="quillora-try-again")"), c.try_again);
        EXPECT_EQ(shown_text(page->markup, R"(<button type="button" id="quillora-open-logs")"), c.open_logs);
        EXPECT_EQ(shown_text(page->markup, R"(<button type="button" id="quillora-quit")"), c.quit);
        // Hidden until the logs button's call is rejected.
        EXPECT_EQ(shown_text(page->markup, R"(<p id="quillora-open-failed" hidden)"), c.open_failed);
        // The markup's own elements only: <main>, <h1>, five <p>, three <button>.
        EXPECT_EQ(std::count(page->markup.begin(), page->markup.end(), '<'), 20);
        EXPECT_NE(page->wiring.find("wire('quillora-try-again','" + std::string(kTryAgainCommand) + "')"),
                  std::string::npos);
        EXPECT_NE(page->wiring.find("wire('quillora-open-logs','" + std::string(kOpenLogsFolderCommand) +
                                    "','quillora-open-failed')"),
                  std::string::npos);
        EXPECT_NE(page->wiring.find("wire('quillora-quit','" + std::string(kQuitAppCommand) + "')"), std::string::npos);
    }
}

// Each kind of failure has a sentence of its own in each language, and the
// page says "stopped" rather than "could not start" only after a start.
TEST(Scripts, EachKindOfFailureHasItsOwnSentence) {
    const FailureKind kinds[] = {FailureKind::DataFolder,     FailureKind::ToolMissing, FailureKind::Resources,
                                 FailureKind::NoFreePort,     FailureKind::VectorStore, FailureKind::Backend,
                                 FailureKind::ServiceStopped, FailureKind::PageCrashing};
    for (bool chinese : {false, true}) {
        std::set<std::string_view> sentences;
        for (FailureKind kind : kinds) {
            const auto labels = failure_page_labels(kind, chinese);
            EXPECT_FALSE(labels.summary.empty());
            EXPECT_TRUE(sentences.insert(labels.summary).second) << labels.summary;
            const bool after_start = kind == FailureKind::ServiceStopped || kind == FailureKind::PageCrashing;
            EXPECT_EQ(labels.heading != interface_labels(chinese).heading, after_start) << labels.summary;
            EXPECT_EQ(labels.see_logs, interface_labels(chinese).see_logs);
        }
    }
    EXPECT_NE(failure_page_labels(FailureKind::Backend, true).summary,
              failure_page_labels(FailureKind::Backend, false).summary);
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
    const auto plain = read_failure_page(failure_page_script("", ""));
    ASSERT_TRUE(plain);
    for (std::string_view message : messages) {
        const std::string script =
            failure_page_script(message, message, {message, message, message, message, message, message, message});
        auto page = read_failure_page(script);
        ASSERT_TRUE(page) << script;
        // What follows the markup is the template's own wiring, the same
        // whatever the texts.
        EXPECT_EQ(page->wiring, plain->wiring) << script;
        // The markup is only the template's: <main>, <h1>, five <p>, three
        // <button>, and their ends.
        EXPECT_EQ(std::count(page->markup.begin(), page->markup.end(), '<'), 20) << script;
    }
}

}  // namespace
}  // namespace quillora::manifest
