#pragma once
// Linux: what /proc/{pid}/stat says of one process. Read by the process-tree
// reader and by the reaping of adopted orphans.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quillora {

struct ProcStat {
    char state = 0;  // 'R', 'S', 'Z', ...
    pid_t parent = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot: tells a reused pid apart
};

// Nothing once the process is gone (a zombie still has its line).
std::optional<ProcStat> proc_stat(pid_t pid);

}  // namespace quillora
