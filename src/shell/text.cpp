/*
 * Trims white space from both ends of UTF-8 text. Single ASCII bytes are checked first, then the
 * multi-byte sequences in kWideSpaces, so that a whole character is removed at a time.
 */
#include "shell/text.hpp"

namespace quillora::shell {
namespace {

// Each entry is a complete UTF-8 sequence of two or three bytes. A stray byte never matches one
// and therefore stays in the text.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white space character at the front (or back) of text, 0 if none.
std::size_t space_at_front(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    for (auto space : kWideSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t space_at_back(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    for (auto space : kWideSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (auto n = space_at_front(text)) text.remove_prefix(n);
    while (auto n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

}  // namespace quillora::shell
