#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "services/descendants.hpp"
#include "services/environment.hpp"
#include "shell/app.hpp"
#include "shell/command_line.hpp"
#include "shell/file_limit.hpp"

namespace {

// Whoever started us may have left SIGCHLD ignored (every wait for a child
// would then fail and its status be lost) or the exit signals blocked (a
// logout could not end us); both are inherited across exec, and every thread
// inherits the mask, so this comes before any thread exists.
void reset_inherited_signal_state() {
    for (int signo : {SIGCHLD, SIGPIPE}) {
        struct sigaction fresh {};
        fresh.sa_handler = SIG_DFL;
        sigemptyset(&fresh.sa_mask);
        (void)::sigaction(signo, &fresh, nullptr);
    }
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exit_signals, signo);
    (void)::sigprocmask(SIG_UNBLOCK, &exit_signals, nullptr);
}

// A standard descriptor left closed by whoever started us would be taken by
// the first file or socket we open, and then read or written as a standard
// stream by us, or by whatever receives it as one.
void fill_closed_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as the ones below are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) ::close(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    fill_closed_standard_streams();
    reset_inherited_signal_state();
    // Answered before anything else: no display, no data folder, no limits changed.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto answer = quillora::shell::command_line_answer(args)) {
        std::fputs(answer->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before any toolkit starts: GLib gives up under a small open-file limit,
    // and a service's orphans must come to us to be ended at exit.
    quillora::shell::raise_open_file_limit();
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
