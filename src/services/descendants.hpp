#pragma once
// The processes a service starts in turn (a backend's workers, an encoder it
// runs): ended with the service, so none outlives the shell.
#include <sys/types.h>

#include <vector>

namespace quillora {

// Makes this process the one its orphaned descendants are handed to, so
// that they can still be found and reaped (Linux: the child subreaper).
// False where the system has no such thing or refuses.
bool adopt_orphaned_descendants();

// Freezes the tree of processes below `child` and the process group it leads
// (so none can start another), then kills every one of them: the group with
// the child in it, which its owner still reaps. Returns the pids of the tree
// below the child that were killed.
std::vector<pid_t> kill_descendants(pid_t child);

// Once their parents are gone, the killed descendants come to us when we
// adopt orphans: waits for each (a bounded time) so none stays a zombie.
// Without adoption they go to the system's first process, which reaps them,
// and there is nothing to do here.
void reap_descendants(const std::vector<pid_t>& pids);

}  // namespace quillora
