/*
 * Picks the web engine's cache folder, trying the XDG cache home, then the home folder's .cache,
 * then the data directory.
 */
#include "platform/gtk/cache_dir.hpp"

#include <string_view>

#include "base/identity.hpp"
#include "base/text.hpp"

namespace quillora::platform::gtk {

std::filesystem::path freedesktop_cache_dir(const char* xdg_cache_home, const char* home,
                                            const std::filesystem::path& data_dir) {
    // Null, relative or non-UTF-8 values are passed over, so "cache" alone is skipped.
    auto usable = [](const char* dir) { return dir && dir[0] == '/' && is_valid_utf8(std::string_view(dir)); };
    if (usable(xdg_cache_home)) return std::filesystem::path(xdg_cache_home) / kDataFolderName;
    if (usable(home)) return std::filesystem::path(home) / ".cache" / kDataFolderName;
    // Empty means no folder at all.
    if (data_dir.empty()) return {};
    return data_dir / "cache";
}

}  // namespace quillora::platform::gtk
