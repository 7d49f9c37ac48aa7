#pragma once
// Scripts the shell sends into the main window's page.
#include <string>
#include <string_view>

namespace quillora::manifest {

// Backslash doubled, apostrophe -> \'.
std::string escape_for_single_quoted_script(std::string_view address);
// Backslash doubled, apostrophe -> U+2019, line feed -> space; also CR,
// U+2028 and U+2029 -> space, and & < > " HTML-escaped so that a message is
// shown as text, never run as markup.
std::string escape_as_inert_page_text(std::string_view message);

std::string navigation_script(std::string_view address);
std::string failure_page_script(std::string_view message);

}  // namespace quillora::manifest
