// Systems without a child subreaper hand orphans to launchd or init: there
// is nothing of theirs for the shell to reap.
#include "services/orphans.hpp"

namespace quillora {

int OrphanReaper::look() { return 0; }

}  // namespace quillora
