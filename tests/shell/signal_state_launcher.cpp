// Starts a program the way a careless parent would: SIGCHLD ignored and the
// exit signals blocked, both of which survive exec.
//   signal_state_launcher PROGRAM [ARGS...]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signo);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::execv(argv[1], argv + 1);
    std::perror("execv");
    return 127;
}
