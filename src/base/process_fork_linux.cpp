// Linux, parent-death signal on: fork + exec from one long-lived thread, each
// child asking the kernel for SIGKILL when the shell dies, however it dies.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fd.hpp"
#include "base/process_mechanism.hpp"

namespace quillora::spawning {
namespace {

// --- child side: async-signal-safe calls only ---------------------------

[[noreturn]] void child_fail(int error_pipe, int error) {
    // write_all only calls write(): safe between fork and exec.
    (void)write_all(error_pipe, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
    ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, int error_pipe, pid_t shell_pid) {
    // Dies with the shell even when the shell is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(error_pipe, errno);
    if (::getppid() != shell_pid) ::_exit(127);  // the shell is already gone

    for (int i = 0; i < 3; ++i) {
        const int from = p.stdio.from[i];
        if (from >= 0 && from != i && ::dup2(from, i) < 0) child_fail(error_pipe, errno);
    }

    // Nothing of the shell's beyond 0-2 may reach the service, whether or
    // not its owner remembered close-on-exec.
    bool closed = true;
    if (error_pipe > 3 && ::close_range(3, static_cast<unsigned>(error_pipe - 1), 0) != 0) closed = false;
    if (closed && ::close_range(static_cast<unsigned>(error_pipe + 1), ~0U, 0) != 0) closed = false;
    if (!closed) {
        for (int fd = 3; fd < p.max_fd; ++fd)
            if (fd != error_pipe) ::close(fd);
    }

    if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) child_fail(error_pipe, errno);
    // Before exec, which the parent waits for: the group exists by the time
    // anyone learns the pid.
    if (p.own_group && ::setpgid(0, 0) != 0) child_fail(error_pipe, errno);

    // Handlers of the shell must not run in the child once signals are
    // unblocked; exec would reset them anyway, this covers the gap.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
        struct sigaction dfl;
        ::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    // Ignored ones survive exec: the exit signals and SIGPIPE start at their
    // defaults whatever the shell did with them.
    struct sigaction dfl;
    ::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &p.empty_mask, nullptr);

    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    child_fail(error_pipe, errno);
}

// --- parent side ---------------------------------------------------------

struct ForkOutcome {
    pid_t pid = -1;
    int error = 0;
    int status_fd = -1;  // read end of the exec-status pipe
};

ForkOutcome fork_child(const Prepared& p) {
    ForkOutcome outcome;
    auto pipe = make_pipe();
    if (!pipe) {
        outcome.error = pipe.error();
        return outcome;
    }
    UniqueFd read_end = std::move(pipe->read_end);
    UniqueFd write_end = std::move(pipe->write_end);
    // The child's 0-2 are about to be replaced; the status pipe must not be
    // one of them.
    if (write_end.get() < 3) {
        int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            outcome.error = errno;
            return outcome;
        }
        write_end.reset(moved);
    }
    const pid_t shell_pid = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        outcome.error = errno;
        return outcome;
    }
    if (pid == 0) run_child(p, write_end.get(), shell_pid);
    outcome.pid = pid;
    outcome.status_fd = read_end.release();
    return outcome;
}

// PR_SET_PDEATHSIG fires when the forking *thread* ends, not the process.
// Callers such as the boot thread end long before the shell does, so every
// fork happens on this one thread, which lives as long as the process.
class Spawner {
public:
    static Spawner* instance() {
        static Spawner* spawner = start();
        return spawner;
    }

    ForkOutcome run(const Prepared& p) {
        Request request{&p, {}, false};
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        work_.notify_one();
        done_.wait(lock, [&] { return request.done; });
        return request.outcome;
    }

private:
    struct Request {
        const Prepared* prepared;
        ForkOutcome outcome;
        bool done;
    };

    static Spawner* start() {
        // Never deleted: the thread may still wait on it while statics are
        // destroyed at exit.
        auto* spawner = new Spawner;
        // The thread starts with every signal blocked, so no handler of the
        // shell can run in a freshly forked child before it resets them.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        bool started = true;
        try {
            std::thread(&Spawner::loop, spawner).detach();
        } catch (...) {
            started = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) {
            delete spawner;
            return nullptr;
        }
        return spawner;
    }

    [[noreturn]] void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty(); });
            Request* request = queue_.front();
            queue_.pop_front();
            request->outcome = fork_child(*request->prepared);
            request->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
};

}  // namespace

std::expected<pid_t, int> start_prepared(const Prepared& p) {
    Spawner* spawner = Spawner::instance();
    if (!spawner) return std::unexpected(EAGAIN);
    ForkOutcome forked = spawner->run(p);
    if (forked.pid < 0) return std::unexpected(forked.error);

    // The pipe closes on a successful exec; otherwise it carries the errno.
    UniqueFd status(forked.status_fd);
    int child_error = 0;
    auto got = read_full(status.get(), &child_error, sizeof child_error);
    if (got && *got == sizeof child_error) {
        int ignored;
        (void)waitpid_retrying(forked.pid, &ignored, 0);
        return std::unexpected(child_error);
    }
    return forked.pid;
}

}  // namespace quillora::spawning
