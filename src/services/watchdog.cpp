#include "services/watchdog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace quillora {

namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// shell. Block it on this thread for the write and take back the one the
// write itself raised, if any.
bool write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    (void)::sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const auto written = write_all(fd, bytes);
    const bool ok = written.has_value();
    if (!ok && written.error() == EPIPE && !already_pending) {
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            (void)::sigwait(&pipe_only, &taken);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void kill_and_wait(pid_t pid) {
    (void)send_signal(pid, SIGKILL);
    (void)wait_exit(pid);
}

// Reads the watchdog's "ready\n" within the limit; the error text otherwise.
std::expected<void, std::string> await_ready(int fd, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    std::string got;
    while (got.size() < 6) {
        if (deadline.expired()) return std::unexpected(std::string("no answer"));
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, deadline.left());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error_text(errno));
        if (n == 0) continue;
        char buffer[6];
        ssize_t r = ::read(fd, buffer, 6 - got.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::unexpected(std::string("it ended at once"));
        got.append(buffer, static_cast<size_t>(r));
    }
    if (got != "ready\n") return std::unexpected(std::string("unexpected answer"));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Watchdog>, std::string> Watchdog::start(const std::filesystem::path& program,
                                                                      std::chrono::milliseconds answer_limit) {
    auto failed = [](int error) { return std::unexpected("start quillora-watchdog: " + system_error_text(error)); };
    // Only the shell may hold the write end (close-on-exec): a service that
    // inherited it would keep the pipe open after the shell's death. Its
    // writes must never wait on the watchdog.
    auto pids = make_pipe();
    if (!pids) return failed(pids.error());
    auto answer = make_pipe();
    if (!answer) return failed(answer.error());
    if (auto nonblocking = set_nonblocking(pids->write_end.get()); !nonblocking) return failed(nonblocking.error());
    UniqueFd read_end = std::move(pids->read_end), write_end = std::move(pids->write_end);
    UniqueFd answer_read = std::move(answer->read_end), answer_write = std::move(answer->write_end);

    SpawnSpec cmd;
    cmd.program = program;
    cmd.stdin_fd = read_end.get();
    cmd.stdout_fd = answer_write.get();
    auto pid = spawn_process(cmd);
    if (!pid) return failed(pid.error());
    answer_write.reset();
    if (auto ready = await_ready(answer_read.get(), answer_limit); !ready) {
        kill_and_wait(*pid);
        return std::unexpected("start quillora-watchdog: " + ready.error());
    }
    return std::unique_ptr<Watchdog>(new Watchdog(*pid, std::move(write_end)));
}

Watchdog::~Watchdog() { (void)close(); }

bool Watchdog::watch(pid_t pid) {
    if (!pipe_) return false;
    const std::string line = std::to_string(pid) + "\n";
    return write_without_sigpipe(pipe_.get(), line);
}

std::optional<int> Watchdog::ended() {
    if (reaped_) return std::nullopt;
    auto ended = try_wait(pid_);
    if (!ended || !*ended) return std::nullopt;
    reaped_ = true;
    pipe_.reset();
    return **ended;
}

std::optional<int> Watchdog::close(std::chrono::milliseconds limit) {
    pipe_.reset();
    if (reaped_) return std::nullopt;
    reaped_ = true;
    // A stopped or wedged watchdog must not hold up the shell's exit: after
    // the limit it is killed, which works on a stopped process too.
    const Deadline deadline(limit);
    for (;;) {
        auto ended = try_wait(pid_);
        if (!ended) return std::nullopt;
        if (*ended) return *ended;
        if (deadline.expired()) break;
        ::usleep(2000);
    }
    (void)send_signal(pid_, SIGKILL);
    if (auto killed = wait_exit(pid_)) return *killed;
    return std::nullopt;
}

}  // namespace quillora
