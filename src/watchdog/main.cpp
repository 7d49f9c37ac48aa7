// quillora-watchdog: started by the shell before its first service, with the
// read end of a pipe as standard input and a second pipe as standard output. Kills the services the shell named
// once that pipe closes, so that none outlives a shell that was killed
// outright or crashed.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "watchdog/program.hpp"
#include "watchdog/watch.hpp"

int main() {
    // The exit signals are the shell's to handle; a logout or Ctrl-C must
    // not end the watchdog before the shell has gone.
    struct sigaction ignore;
    ::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    quillora::watchdog::detach_from_shell();
    // Standard output tells the shell that all of the above is in place; it
    // starts no service before reading this.
    (void)!::write(1, "ready\n", 6);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && null_fd != 1) {
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    return quillora::watchdog::run(0);
}
