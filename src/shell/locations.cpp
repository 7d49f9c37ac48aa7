/*
 * Resolves the directory holding the services' files and builds the address the window loads from
 * the backend.
 */
#include "shell/locations.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> resources_dir(platform::App& app) {
    // A value that is not valid UTF-8 is ignored, as if the variable were unset.
    if (const char* value = std::getenv("QUILLORA_DESKTOP_RESOURCES"); value && is_valid_utf8(value))
        return fs::path(value);
    auto dir = app.resource_dir();
    if (!dir) return std::unexpected(dir.error());
    // With a "resources" subfolder, that subfolder is returned; otherwise the resource directory
    // itself is returned.
    if (is_directory_at(*dir / "resources")) return *dir / "resources";
    return *dir;
}

std::string backend_address(std::uint16_t api, std::chrono::system_clock::time_point now) {
    auto since_epoch = now.time_since_epoch();
    // A clock set before 1970 still gives a positive cache buster.
    unsigned long long v =
        since_epoch.count() < 0
            ? 1ULL
            : static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    return "http://127.0.0.1:" + std::to_string(api) + "/?v=" + std::to_string(v);
}

}  // namespace quillora::shell
