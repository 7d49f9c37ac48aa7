// Linux: the shell's children are listed in /proc/self/task/*/children (or,
// where the kernel lacks that file, found by a pass over /proc), their state
// and start time in /proc/{pid}/stat.
#include "services/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/proc_stat_linux.hpp"
#include "base/process.hpp"

namespace quillora {
namespace {

std::optional<pid_t> number(std::string_view text) {
    pid_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::vector<pid_t> pids_in(const char* folder) {
    std::vector<pid_t> pids;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir))
            if (auto pid = number(entry->d_name)) pids.push_back(*pid);
        ::closedir(dir);
    }
    return pids;
}

std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    bool listed = false;
    for (pid_t task : pids_in("/proc/self/task")) {
        const std::string path = "/proc/self/task/" + std::to_string(task) + "/children";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        listed = true;
        auto read = read_to_end(fd.get(), 1 << 20);
        if (!read) continue;
        std::string_view text = read->bytes;
        while (!text.empty()) {
            const auto space = text.find(' ');
            if (auto pid = number(text.substr(0, space))) children.push_back(*pid);
            if (space == std::string_view::npos) break;
            text.remove_prefix(space + 1);
        }
    }
    if (listed) return children;
    const pid_t self = ::getpid();
    for (pid_t pid : pids_in("/proc"))
        if (auto stat = proc_stat(pid); stat && stat->parent == self) children.push_back(pid);
    return children;
}

}  // namespace

int OrphanReaper::look() {
    const pid_t self = ::getpid();
    std::map<pid_t, std::uint64_t> zombies;
    std::vector<pid_t> due;
    for (pid_t pid : own_children()) {
        auto stat = proc_stat(pid);
        if (!stat || stat->state != 'Z' || stat->parent != self) continue;
        zombies.emplace(pid, stat->start_time);
        if (auto before = waiting_.find(pid); before != waiting_.end() && before->second == stat->start_time)
            due.push_back(pid);
    }
    const auto reaped = reap_unless_handed_out(due);
    for (pid_t pid : reaped) zombies.erase(pid);
    waiting_ = std::move(zombies);
    return static_cast<int>(reaped.size());
}

}  // namespace quillora
