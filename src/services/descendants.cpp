// Freezing and killing a service's tree, the same on every system: only the
// reading of the tree (base/process_tree_*.cpp) differs.
#include "services/descendants.hpp"

#include <signal.h>

#include <algorithm>

#include "base/process.hpp"
#include "base/process_tree.hpp"

namespace quillora {

std::vector<pid_t> kill_descendants(pid_t child) {
    if (child <= 0) return {};
    // A stopped process cannot fork: stop the child's process group (when it
    // leads one: each service does) and the child, then each newly seen
    // descendant, until a look at the tree finds nobody new. The child is not
    // reaped yet, so its number names no one else's group.
    (void)send_group_signal(child, SIGSTOP);
    (void)send_signal(child, SIGSTOP);
    std::vector<pid_t> stopped;
    for (int round = 0; round < 16; ++round) {
        bool grew = false;
        for (pid_t pid : descendants_of(child)) {
            if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
            (void)send_signal(pid, SIGSTOP);
            stopped.push_back(pid);
            grew = true;
        }
        if (!grew) break;
    }
    (void)send_group_signal(child, SIGKILL);
    for (pid_t pid : stopped) (void)send_signal(pid, SIGKILL);
    return stopped;
}

}  // namespace quillora
