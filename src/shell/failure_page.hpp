#pragma once
// The failure page in the interface language, and the two commands its
// buttons call (open the logs folder, quit).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/scripts.hpp"
#include "platform/platform.hpp"
#include "shell/failure.hpp"

namespace quillora::shell {

// The interface language (read from config.yaml at start, switched by
// set_ui_locale) and the failure on show, so that a switch redraws
// the page in the new language, and the splash's line. Managed state; main
// thread only (the set-up hook, the commands, the page-crash handler and the
// tasks show_failure_page and tell_splash dispatch), so it takes no lock.
// What the boot waits for while the splash shows.
enum class Awaited { AudioAndVectorStore, VectorStore, Audio, Backend };

struct InterfaceLanguage {
    bool chinese = false;
    std::optional<Failure> failure;
    std::optional<Awaited> awaited;  // until the boot's outcome
};

// The language now in use: the managed state's, or config.yaml's without it.
bool interface_is_chinese(platform::App& app);
// Records the language; a failure page on show is drawn again in it.
void set_interface_language(platform::App& app, bool chinese);

// The failure page script for this failure in the given language.
std::string failure_page_for(const Failure& failure, bool chinese);

// Any thread. Draws the failure page in the main window (on the start page,
// so that its buttons may call the shell) and remembers the failure.
void show_failure_page(const std::shared_ptr<platform::App>& app, Failure failure);
// The splash's line for what the boot waits for, in either language.
manifest::SplashLine splash_line(Awaited what, bool chinese);
// Any thread. The splash says what the boot waits for now, in the
// interface language, and says it again in another after a switch.
void tell_splash(const std::shared_ptr<platform::App>& app, Awaited what);
// Any thread: the boot's outcome is on its way; the line follows no more switches.
void splash_done(const std::shared_ptr<platform::App>& app);

// Whether the window shows the failure page now; main thread.
bool failure_page_shown(platform::App& app);
// The failure page is going: a change of language no longer draws it.
void forget_failure_page(platform::App& app);

// The failure page's commands; the caller has checked who calls.
platform::CommandResult open_logs_folder(platform::App& app);
platform::CommandResult quit_app(platform::App& app);

}  // namespace quillora::shell
