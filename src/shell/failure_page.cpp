#include "shell/failure_page.hpp"

#include "base/identity.hpp"
#include "services/datadir.hpp"
#include "shell/tray.hpp"

namespace quillora::shell {
namespace {

void draw(platform::App& app, const std::string& message) {
    if (auto* window = app.window(kMainWindowLabel)) window->draw_on_start_page(failure_page_for(app, message));
}

}  // namespace

manifest::FailurePageLabels failure_page_labels(bool chinese) {
    if (chinese) return {"Quillora 无法启动", "打开日志文件夹", "退出"};
    return {};
}

bool interface_is_chinese(platform::App& app) {
    if (auto language = app.state<InterfaceLanguage>()) return language->chinese;
    return config_file_selects_chinese(user_data_dir() / "config.yaml");
}

void set_interface_language(platform::App& app, bool chinese) {
    auto language = app.state<InterfaceLanguage>();
    if (!language) return;
    if (language->chinese == chinese) return;
    language->chinese = chinese;
    // A copy: drawing may record the message again.
    if (auto on_show = language->failure_message) draw(app, *on_show);
}

std::string failure_page_for(platform::App& app, std::string_view message) {
    return manifest::failure_page_script(message, logs_dir_for_display(),
                                         failure_page_labels(interface_is_chinese(app)));
}

void show_failure_page(const std::shared_ptr<platform::App>& app, std::string message) {
    app->dispatch([app, message = std::move(message)] {
        if (auto language = app->state<InterfaceLanguage>()) language->failure_message = message;
        draw(*app, message);
    });
}

platform::CommandResult open_logs_folder(platform::App& app) {
    const auto logs = user_data_dir() / "logs";
    if (auto opened = app.open_folder(logs); !opened) {
        append_desktop_log("open logs folder failed: " + opened.error());
        return opened;
    }
    return {};
}

platform::CommandResult quit_app(platform::App& app) {
    app.request_exit(0);
    return {};
}

}  // namespace quillora::shell
