#pragma once
// The tray icon, its Show/Quit menu and the interface language.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "shell/settings.hpp"

namespace quillora::shell {

// Managed state; main thread only (set-up, the tray-host watch, the
// commands and the exit event all run there), so it takes no lock.
struct TrayState {
    std::unique_ptr<platform::Tray> tray;
};

// Reads config.yaml in the data directory; English on any trouble.
bool config_file_selects_chinese(const std::filesystem::path& config_yaml);

std::vector<platform::MenuItem> tray_menu(bool chinese);

std::expected<void, std::string> install_tray(platform::App& app);
// A tray host appeared after the start: the icon is added now.
void add_tray_late(platform::App& app);
bool has_tray(platform::App& app);
// At exit: the icon goes, with any file it keeps.
void drop_tray(platform::App& app);

void set_ui_locale(platform::App& app, std::string_view locale);

}  // namespace quillora::shell
