/*
 * Builds the tray icon with its Show and Quit menu in the interface language. The tray is kept in
 * TrayState, and has_tray and drop_tray read or clear it there. set_ui_locale relabels the menu
 * and then records the language for the failure page and splash.
 */
#include "shell/tray.hpp"

#include "base/identity.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "services/datadir.hpp"
#include "shell/failure_page.hpp"
#include "shell/window.hpp"

namespace quillora::shell {
namespace {

constexpr std::string_view kChinese = "zh-CN";

// Settings are a few lines; anything this large is not ours to read.
constexpr std::size_t kConfigLimit = std::size_t{64} * 1024;
}  // namespace

bool config_file_selects_chinese(const std::filesystem::path& config_yaml) {
    // An unreadable file, one over 64 KiB, or one that is not valid UTF-8 gives English.
    auto text = read_small_file(config_yaml, kConfigLimit, FinalLink::Follow);
    return text && is_valid_utf8(*text) && config_selects_chinese(*text);
}

std::vector<platform::MenuItem> tray_menu(bool chinese) {
    // The ids "show" and "quit" are what on_menu matches; only the labels differ by language.
    if (chinese) return {{"show", "显示 Quillora"}, {"quit", "退出 Quillora"}};
    return {{"show", "Show Quillora"}, {"quit", "Quit Quillora"}};
}

std::expected<void, std::string> install_tray(platform::App& app) {
    // A tray added late takes the language a page may have switched to since.
    bool chinese = interface_is_chinese(app);

    platform::TraySettings settings;
    settings.tooltip = kProductName;
    settings.icon = app.default_window_icon();
    settings.menu = tray_menu(chinese);
    // Neither handler captures anything; each receives the App as its first argument.
    settings.on_menu = [](platform::App& app, std::string_view id) {
        if (id == "show")
            show_main(app);
        else if (id == "quit")
            app.request_exit(0, "quit from the tray menu");
    };
    settings.on_icon = [](platform::App& app, const platform::TrayEvent& event) {
        // Only the release of a left click shows the window, so one click shows it once.
        if (event.kind == platform::TrayEventKind::Click && event.button == platform::MouseButton::Left &&
            event.state == platform::ButtonState::Up)
            show_main(app);
    };

    settings.file_dir = user_data_dir();

    auto tray = app.create_tray(std::move(settings));
    if (!tray) return std::unexpected(tray.error());
    // Without managed TrayState, the new tray is destroyed when this function returns, and
    // has_tray stays false.
    if (auto state = app.state<TrayState>()) state->tray = std::move(*tray);
    return {};
}

bool has_tray(platform::App& app) {
    auto state = app.state<TrayState>();
    return state && state->tray != nullptr;
}

void add_tray_late(platform::App& app) {
    // Once a tray exists, another tray host appearing adds nothing.
    if (has_tray(app)) return;
    if (auto tray = install_tray(app); !tray)
        append_desktop_log("tray failed: " + tray.error());
    else
        append_desktop_log("tray added: a tray host appeared");
}

void drop_tray(platform::App& app) {
    if (auto state = app.state<TrayState>()) state->tray.reset();
}

void set_ui_locale(platform::App& app, std::string_view locale) {
    // Only exactly "zh-CN" selects Chinese; any other value, "zh-TW" included, gives English.
    const bool chinese = locale == kChinese;
    auto menu = tray_menu(chinese);
    // A failed menu update is ignored, and the language is still recorded below.
    if (auto state = app.state<TrayState>(); state && state->tray) (void)state->tray->set_menu(menu);
    set_interface_language(app, chinese);
}

}  // namespace quillora::shell
