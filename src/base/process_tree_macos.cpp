// macOS: libproc lists each process's children and describes a process.
#include <libproc.h>
#include <sys/proc_info.h>

#include <algorithm>

#include "base/process_tree.hpp"

namespace quillora {
namespace {

std::vector<pid_t> children_of(pid_t pid) {
    // The count can grow between the two calls; a second look with room to
    // spare is enough, since callers look again for a child missed here.
    int count = proc_listchildpids(pid, nullptr, 0);
    if (count <= 0) return {};
    std::vector<pid_t> children(static_cast<std::size_t>(count) + 16);
    count = proc_listchildpids(pid, children.data(), static_cast<int>(children.size() * sizeof(pid_t)));
    if (count <= 0) return {};
    children.resize(std::min(children.size(), static_cast<std::size_t>(count)));
    return children;
}

}  // namespace

std::optional<pid_t> parent_of(pid_t pid) {
    proc_bsdshortinfo info{};
    if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return std::nullopt;
    return static_cast<pid_t>(info.pbsi_ppid);
}

std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (pid_t child : children_of(parent)) {
            // A recycled id could in theory close a loop; never visit one twice.
            if (child == root || std::find(found.begin(), found.end(), child) != found.end()) continue;
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

}  // namespace quillora
