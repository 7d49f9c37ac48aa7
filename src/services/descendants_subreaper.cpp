// Linux: the shell adopts its services' orphans as the child subreaper, so
// the descendants it killed come back to it to be reaped.
#include <sys/prctl.h>

#include <chrono>
#include <thread>

#include "base/deadline.hpp"
#include "base/process.hpp"
#include "base/process_tree.hpp"
#include "services/descendants.hpp"

namespace quillora {
namespace {

bool adopting() {
    int on = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

}  // namespace

bool adopt_orphaned_descendants() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void reap_descendants(const std::vector<pid_t>& pids) {
    if (pids.empty() || !adopting()) return;
    const Deadline deadline(std::chrono::seconds(2));
    std::vector<pid_t> left = pids;
    while (!left.empty() && !deadline.expired()) {
        std::erase_if(left, [](pid_t pid) {
            // Reaped, or ours and not dead yet.
            if (auto ended = try_wait(pid)) return ended->has_value();
            // Not ours (yet): gone, or still on its way up from a dying parent.
            return !parent_of(pid).has_value();
        });
        if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillora
