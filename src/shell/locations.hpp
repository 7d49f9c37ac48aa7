#pragma once
// Where the boot finds the services' files and where it sends the window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace quillora::shell {

// The resources directory: QUILLORA_DESKTOP_RESOURCES when set and UTF-8,
// else the shell's resource directory (its "resources" subfolder if any).
std::expected<std::filesystem::path, std::string> resources_dir(platform::App& app);

// "http://127.0.0.1:{api}/?v={seconds}", seconds 1 before 1970.
std::string backend_address(std::uint16_t api, std::chrono::system_clock::time_point now);

}  // namespace quillora::shell
