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
// The failure page: the message, and below it "See {logs_folder}", both
// escaped as escape_as_inert_page_text does.
std::string failure_page_script(std::string_view message, std::string_view logs_folder);

}  // namespace quillora::manifest
