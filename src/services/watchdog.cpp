#include "services/watchdog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include "services/datadir.hpp"
#include "services/process.hpp"

namespace quillora {

namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// shell. Block it on this thread for the write and take back the one the
// write itself raised, if any.
bool write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    (void)::sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    if (!ok && errno == EPIPE && !already_pending) {
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            (void)::sigwait(&pipe_only, &taken);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

bool set_fd_flag(int fd, int get, int set, int flag) {
    int flags = ::fcntl(fd, get);
    return flags >= 0 && ::fcntl(fd, set, flags | flag) == 0;
}

}  // namespace

std::expected<std::unique_ptr<Watchdog>, std::string> Watchdog::start(const std::filesystem::path& program) {
    auto failed = [](int error) {
        return std::unexpected("start quillora-reaper: " + system_error_text(error));
    };
    int fds[2];
    if (::pipe(fds) != 0) return failed(errno);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Only the shell may hold the write end: a service that inherited it
    // would keep the pipe open after the shell's death. Its writes must
    // never wait on the watchdog.
    if (!set_fd_flag(read_end.get(), F_GETFD, F_SETFD, FD_CLOEXEC) ||
        !set_fd_flag(write_end.get(), F_GETFD, F_SETFD, FD_CLOEXEC) ||
        !set_fd_flag(write_end.get(), F_GETFL, F_SETFL, O_NONBLOCK))
        return failed(errno);
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) return failed(errno);

    SpawnSpec cmd;
    cmd.program = program;
    cmd.stdin_fd = read_end.get();
    cmd.stdout_fd = null_out.get();
    auto pid = spawn_process(cmd);
    if (!pid) return failed(pid.error());
    return std::unique_ptr<Watchdog>(new Watchdog(*pid, std::move(write_end)));
}

Watchdog::~Watchdog() { (void)close(); }

bool Watchdog::watch(pid_t pid) {
    if (!pipe_) return false;
    const std::string line = std::to_string(pid) + "\n";
    return write_without_sigpipe(pipe_.get(), line.data(), line.size());
}

std::optional<int> Watchdog::close() {
    pipe_.reset();
    if (reaped_) return std::nullopt;
    reaped_ = true;
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) == pid_) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace quillora
