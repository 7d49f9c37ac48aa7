#include <cstdio>
#include <cstdlib>

#include "services/descendants.hpp"
#include "services/environment.hpp"
#include "shell/app.hpp"
#include "shell/boot.hpp"

int main() {
    // Before any toolkit starts: GLib gives up under a small open-file limit,
    // and a service's orphans must come to us to be ended at exit.
    (void)quillora::shell::raise_open_file_limit();
    (void)quillora::adopt_orphaned_descendants();
    // Before any toolkit adds its own settings: the services get the user's.
    quillora::remember_start_environment();
    int status = quillora::shell::run_shell();
    // The boot thread may still be inside a probe; leaving through the normal
    // static tear-down would pull state out from under it. The children are
    // already stopped by the exit events.
    std::fflush(nullptr);
    std::_Exit(status);
}
