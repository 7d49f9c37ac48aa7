// Starts a program under an open-file limit, as a login or a launcher may:
//   quillora-test-nofile-limit SOFT HARD PROGRAM [ARG...]
// The limit is set in this process and kept across the exec, so the program
// starts with it from its first instruction.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: quillora-test-nofile-limit SOFT HARD PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const rlimit limit{static_cast<rlim_t>(std::strtoull(argv[1], nullptr, 10)),
                       static_cast<rlim_t>(std::strtoull(argv[2], nullptr, 10))};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 125;
    }
    ::execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
