/*
 * Decides from config.yaml's text whether the interface is Chinese. The text is scanned line by
 * line for a "locale:" key, and the scan stops at the first line whose value is exactly zh-CN. Any
 * such line is enough, so a later locale line with another value does not override it.
 */
#include "shell/settings.hpp"

#include "base/text.hpp"

namespace quillora::shell {
namespace {

constexpr std::string_view kChinese = "zh-CN";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// A '#' starts a comment only after white space (or at the value's start).
std::string_view before_comment(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        // "zh-CN # note" keeps "zh-CN ", which trims to zh-CN. "zh-CN#note" keeps everything and
        // does not match.
        if (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
    }
    return value;
}

}  // namespace

bool config_selects_chinese(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A carriage return is stripped only before a newline.
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);

        line = trim_white_space(line);
        constexpr std::string_view key = "locale:";
        // The key must begin the trimmed line, so indented lines count as well, but "locale :"
        // with a space before the colon is skipped.
        if (line.size() < key.size() || !line.starts_with(key)) continue;
        auto value = trim_white_space(before_comment(line.substr(key.size())));
        // Double quotes, then single quotes, are stripped from both ends: "\"zh-CN\"" becomes
        // zh-CN.
        value = trim_char(value, '"');
        value = trim_char(value, '\'');
        // The comparison is exact and case-sensitive, so "zh-cn" selects English.
        if (value == kChinese) return true;
    }
    return false;
}

}  // namespace quillora::shell
