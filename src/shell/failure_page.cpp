/*
 * Keeps the main window's failure page and splash line in the interface language.
 * show_failure_page and tell_splash run their work on the main thread, where they record the
 * failure or the awaited step in InterfaceLanguage and then draw. set_interface_language uses that
 * record to redraw in the new language: the failure page if one is recorded, else the splash line.
 * splash_done and forget_failure_page clear the record, so later switches redraw nothing.
 */
#include "shell/failure_page.hpp"

#include "base/identity.hpp"
#include "services/datadir.hpp"
#include "shell/tray.hpp"

namespace quillora::shell {
namespace {

// Without a main window nothing is drawn.
void draw(platform::App& app, const Failure& failure) {
    if (auto* window = app.window(kMainWindowLabel))
        window->draw_on_start_page(failure_page_for(failure, interface_is_chinese(app)));
}

}  // namespace

manifest::SplashLine splash_line(Awaited what, bool chinese) {
    static constexpr std::string_view kEnglish[] = {
        "Waiting for the audio service and the vector store",
        "Waiting for the vector store",
        "Waiting for the audio service",
        "Waiting for the backend",
    };
    static constexpr std::string_view kChinese[] = {
        "正在等待音频服务和向量存储",
        "正在等待向量存储",
        "正在等待音频服务",
        "正在等待后端服务",
    };
    const auto labels = manifest::interface_labels(chinese);
    // The index follows Awaited's order, so both arrays must keep it: Awaited::Audio is 2, giving
    // "Waiting for the audio service".
    const auto at = static_cast<std::size_t>(what);
    if (chinese) return {kChinese[at], "{n} 秒", labels.open_logs, labels.quit};
    return {kEnglish[at], "{n} s", labels.open_logs, labels.quit};
}

void tell_splash(const std::shared_ptr<platform::App>& app, Awaited what) {
    // The task holds its own copy of the shared pointer, so the App outlives the task even if the
    // caller lets go.
    app->dispatch([app, what] {
        // Recorded before drawing, so that a switch of language afterwards can redraw this line.
        if (auto language = app->state<InterfaceLanguage>()) language->awaited = what;
        if (auto* window = app->window(kMainWindowLabel))
            window->eval_script(manifest::splash_line_script(splash_line(what, interface_is_chinese(*app))));
    });
}

void splash_done(const std::shared_ptr<platform::App>& app) {
    app->dispatch([app] {
        if (auto language = app->state<InterfaceLanguage>()) language->awaited.reset();
    });
}

bool interface_is_chinese(platform::App& app) {
    if (auto language = app.state<InterfaceLanguage>()) return language->chinese;
    // Without the managed state, config.yaml is read again on every call.
    return config_file_selects_chinese(user_data_dir() / "config.yaml");
}

void set_interface_language(platform::App& app, bool chinese) {
    auto language = app.state<InterfaceLanguage>();
    if (!language) return;
    // With the same language, nothing is redrawn.
    if (language->chinese == chinese) return;
    language->chinese = chinese;
    // A copy: drawing may record the failure again.
    if (auto on_show = language->failure) {
        // A recorded failure takes precedence: when both a failure and an awaited step are
        // recorded, only the failure page is redrawn.
        draw(app, *on_show);
    } else if (language->awaited) {
        if (auto* window = app.window(kMainWindowLabel))
            window->eval_script(manifest::splash_line_script(splash_line(*language->awaited, chinese)));
    }
}

std::string failure_page_for(const Failure& failure, bool chinese) {
    return manifest::failure_page_script(failure.message, logs_dir_for_display(),
                                         manifest::failure_page_labels(failure.kind, chinese));
}

void show_failure_page(const std::shared_ptr<platform::App>& app, Failure failure) {
    app->dispatch([app, failure = std::move(failure)] {
        if (auto language = app->state<InterfaceLanguage>()) language->failure = failure;
        draw(*app, failure);
    });
}

bool failure_page_shown(platform::App& app) {
    auto language = app.state<InterfaceLanguage>();
    return language && language->failure.has_value();
}

void forget_failure_page(platform::App& app) {
    if (auto language = app.state<InterfaceLanguage>()) language->failure.reset();
}

platform::CommandResult open_logs_folder(platform::App& app) {
    const auto logs = user_data_dir() / "logs";
    if (auto opened = app.open_folder(logs); !opened) {
        append_desktop_log("open logs folder failed: " + opened.error());
        // The error is written to the desktop log and also returned to the page.
        return opened;
    }
    return {};
}

platform::CommandResult quit_app(platform::App& app) {
    app.request_exit(0, "quit from the failure page");
    return {};
}

}  // namespace quillora::shell
