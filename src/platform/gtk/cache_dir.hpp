#pragma once
// Where the GTK backend's web engine keeps its cache, by the freedesktop
// rule. No toolkit here: the rule is tested without a display.
#include <filesystem>

namespace quillora::platform::gtk {

// Where a freedesktop system keeps an application's cache: under
// $XDG_CACHE_HOME, else ~/.cache, each only when absolute and UTF-8; else
// under the data directory. Empty when there is no data directory either.
std::filesystem::path freedesktop_cache_dir(const char* xdg_cache_home, const char* home,
                                            const std::filesystem::path& data_dir);

}  // namespace quillora::platform::gtk
