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

// The interface commands the failure page's buttons call; only the
// built-in pages may call them.
inline constexpr std::string_view kTryAgainCommand = "try_again";
inline constexpr std::string_view kOpenLogsFolderCommand = "open_logs_folder";
inline constexpr std::string_view kQuitAppCommand = "quit_app";

// The failure page's own words, in the interface language.
struct FailurePageLabels {
    std::string_view heading = "Quillora could not start";
    // One plain sentence that says what went wrong; the exact message
    // follows it as the details.
    std::string_view summary;
    // "{logs}" is the folder.
    std::string_view see_logs = "See {logs}";
    std::string_view try_again = "Try again";
    std::string_view open_logs = "Open logs folder";
    std::string_view quit = "Quit";
    // Shown when no program opened the logs folder; "{logs}" is the folder.
    std::string_view open_failed = "No program could open the folder. The logs are in {logs}";
};

// The failure page: a heading, the summary, the message word for word as
// its details, the pointer to the logs folder, then the buttons "try again",
// "open logs folder" and "quit", and a line, hidden until the logs button's
// call is rejected, that says so; every text escaped as
// escape_as_inert_page_text does. The buttons are wired up after the markup
// is in place (markup set this way runs no script of its own).
std::string failure_page_script(std::string_view message, std::string_view logs_folder,
                                const FailurePageLabels& labels = {});

// The line under the splash text while the services start, in the
// interface language. `seconds` holds "{n}" for the seconds since the splash
// loaded.
struct SplashLine {
    std::string_view waiting;
    std::string_view seconds;
    std::string_view open_logs;
    std::string_view quit;
};

// Says (or changes) what the splash waits for: the line appears 2 s after
// the splash loaded, with the seconds from 10 s on, and from 30 s on with
// the buttons "open logs folder" and "quit". It sits below the splash text,
// which does not move, and stops its own clock once the page is replaced.
std::string splash_line_script(const SplashLine& line);

}  // namespace quillora::manifest
