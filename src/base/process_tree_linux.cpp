// Linux: every process's parent is in /proc/{pid}/stat; one pass over /proc
// gives the whole tree.
#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/proc_stat_linux.hpp"
#include "base/process_tree.hpp"

namespace quillora {

// Reads one process's stat line, taking a single read_full of at most 1024 bytes as the whole
// line. It gives nothing when the file cannot be opened or read, or when the line does not parse.
std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    auto got = read_full(fd.get(), buffer, sizeof buffer);
    if (!got) return std::nullopt;
    // "pid (comm) state ppid pgrp ...": comm may hold any bytes (up to 64), so
    // the fields are counted from its last ')'. The start time is field 22.
    std::string_view text(buffer, *got);
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // Field n lands at index n - 3, so the parent (field 4) is fields[1] and the start time (field
    // 22) is fields[19]. Twenty fields are therefore enough.
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    while (!text.empty() && fields.size() < 20) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        const auto space = text.find(' ');
        fields.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        // The space stays in place, and the inner loop skips it on the next round.
        text.remove_prefix(space);
    }
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    ProcStat stat;
    stat.state = fields[0][0];
    auto [parent_end, parent_error] =
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), stat.parent);
    // from_chars stops at the first non-digit, so this rejects only an empty or non-numeric field.
    // Characters left after the digits are accepted.
    if (parent_error != std::errc() || parent_end == fields[1].data()) return std::nullopt;
    auto [start_end, start_error] =
        std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), stat.start_time);
    if (start_error != std::errc() || start_end == fields[19].data()) return std::nullopt;
    return stat;
}

std::optional<pid_t> parent_of(pid_t pid) {
    auto stat = proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->parent;
}

// Builds a parent-to-children map in one pass over /proc, then walks it depth first from root. If
// /proc cannot be opened, the map stays empty and so does the result.
std::vector<pid_t> descendants_of(pid_t root) {
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            pid_t pid = 0;
            auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // Skips entries whose whole name is not a positive number, such as self.
            if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
            // A process that ended after readdir listed it has no readable stat and is left out.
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
            // Only children are recorded, so root itself never appears in the result.
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

}  // namespace quillora
