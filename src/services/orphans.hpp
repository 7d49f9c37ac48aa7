#pragma once
// Orphans a service leaves behind (a double fork, `sh -c 'x &'`) are handed
// to the shell, which adopts them (see adopt_orphaned_descendants) and so
// must also reap them as they end, or their zombies use up the user's
// process limit.
#include <sys/types.h>

#include <cstdint>
#include <map>

namespace quillora {

class OrphanReaper {
public:
    // One look: reaps each ended child of this process that spawn_process
    // never handed out and that nobody else reaped since the previous look.
    // Returns how many were reaped.
    //
    // Why not every unknown zombie at once: the shell's toolkit starts and
    // waits for children of its own (the web view's processes), which the
    // spawner never sees. Those are reaped within moments of their end by
    // their owner; an orphan has no owner but us. A zombie seen at two looks
    // in a row (same pid, same start time) is therefore one nobody waits for.
    // The handed-out check (under the spawner's lock) keeps every child we
    // started ourselves for its owner, however long it takes to reap it.
    int look();

private:
    std::map<pid_t, std::uint64_t> waiting_;  // zombie pid -> its start time, from the previous look
};

}  // namespace quillora
