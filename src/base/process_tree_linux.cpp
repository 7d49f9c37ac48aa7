// Linux: every process's parent is in /proc/{pid}/stat; one pass over /proc
// gives the whole tree.
#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fd.hpp"
#include "base/process_tree.hpp"

namespace quillora {

std::optional<pid_t> parent_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    auto got = read_full(fd.get(), buffer, sizeof buffer);
    if (!got) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold any bytes (up to 64), so the
    // fields are found after its last ')'.
    const std::string_view stat(buffer, *got);
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
    const char* first = stat.data() + close + 4;
    const char* last = stat.data() + stat.size();
    pid_t parent = 0;
    auto [end, error] = std::from_chars(first, last, parent);
    if (error != std::errc() || end == first) return std::nullopt;
    return parent;
}

std::vector<pid_t> descendants_of(pid_t root) {
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            pid_t pid = 0;
            auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
            if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
        }
        ::closedir(dir);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

}  // namespace quillora
