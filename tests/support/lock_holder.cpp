// Holds an exclusive lock on the file named by argv[1] (made if missing), as
// another program could hold the instance lock, and says "locked" once it
// does. It holds it until it is killed. The tests use it where flock(1)
// would do on Linux: macOS ships no flock command.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
