// Where no process may adopt orphans (macOS; Linux built without the child
// subreaper): the descendants killed with a service are orphaned when it is
// reaped, and the system's first process (launchd, init) reaps them.
#include "services/descendants.hpp"

namespace quillora {

bool adopt_orphaned_descendants() { return false; }
void reap_descendants(const std::vector<pid_t>&) {}

}  // namespace quillora
