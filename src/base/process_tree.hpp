#pragma once
// The tree of processes below one process, as the system reports it now.
// Read by the readiness check (who holds a listener) and by the shutdown of a
// service's own children; one file per system.
#include <sys/types.h>

#include <optional>
#include <vector>

namespace quillora {

// Every process below `root`, at any depth (root itself not included); empty
// when the system cannot say. A process that starts or ends while the tree is
// read may be missed: callers look again.
std::vector<pid_t> descendants_of(pid_t root);

// The parent of `pid`, or nothing once the process is gone (a zombie still has one).
std::optional<pid_t> parent_of(pid_t pid);

}  // namespace quillora
