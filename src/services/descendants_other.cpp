// Without a way to adopt orphans or list another process's children, a
// service's descendants are its own to end (see docs/process-lifetime.md).
#include "services/descendants.hpp"

namespace quillora {

bool adopt_orphaned_descendants() { return false; }
std::vector<pid_t> kill_descendants(pid_t) { return {}; }
void reap_descendants(const std::vector<pid_t>&) {}

}  // namespace quillora
