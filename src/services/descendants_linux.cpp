// Linux: the process tree is read from /proc, orphans are adopted through
// the child subreaper.
#include "services/descendants.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "services/datadir.hpp"
#include "base/fd.hpp"

namespace quillora {
namespace {

struct ProcState {
    pid_t ppid;
};

// From /proc/{pid}/stat: "pid (comm) state ppid ..."; comm may hold any
// bytes, so the fields are found after its last ')'.
std::optional<ProcState> read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto bytes = read_at_most(fd.get(), 4096);
    if (!bytes) return std::nullopt;
    const auto close = bytes->rfind(')');
    if (close == std::string::npos || close + 4 > bytes->size()) return std::nullopt;
    ProcState st{};
    st.ppid = static_cast<pid_t>(std::strtol(bytes->c_str() + close + 4, nullptr, 10));
    return st;
}

std::unordered_multimap<pid_t, pid_t> children_by_parent() {
    std::unordered_multimap<pid_t, pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (auto st = read_stat(static_cast<pid_t>(pid))) out.emplace(st->ppid, static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

std::vector<pid_t> tree_below(pid_t root) {
    const auto children = children_by_parent();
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

bool adopting() {
    int on = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

}  // namespace

bool adopt_orphaned_descendants() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> kill_descendants(pid_t child) {
    if (child <= 0) return {};
    // A stopped process cannot fork: stop the child, then each newly seen
    // descendant, until a look at the tree finds nobody new.
    (void)::kill(child, SIGSTOP);
    std::vector<pid_t> stopped;
    for (int round = 0; round < 16; ++round) {
        bool grew = false;
        for (pid_t pid : tree_below(child)) {
            if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
            (void)::kill(pid, SIGSTOP);
            stopped.push_back(pid);
            grew = true;
        }
        if (!grew) break;
    }
    for (pid_t pid : stopped) (void)::kill(pid, SIGKILL);
    return stopped;
}

void reap_descendants(const std::vector<pid_t>& pids) {
    if (pids.empty() || !adopting()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<pid_t> left = pids;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(left, [](pid_t pid) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return true;
            if (r == 0) return false;  // ours, not dead yet
            if (errno == EINTR) return false;
            // Not ours (yet): gone, or still on its way up from a dying parent.
            return !read_stat(pid).has_value();
        });
        if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillora
