#include "services/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "services/fd.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#else
#include <spawn.h>
#endif

extern char** environ;

namespace quillora {

namespace {

// Everything the child needs, built before forking: between fork and exec
// the child may not allocate or take locks.
struct Prepared {
    std::string program;  // what execve receives
    std::vector<std::string> argv_store;
    std::vector<char*> argv;
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    std::string cwd;
    bool has_cwd = false;
    int fds[3] = {-1, -1, -1};
    sigset_t empty_mask;
    int max_fd = 1024;  // for the close loop when close_range is unavailable
};

std::string_view env_name(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::expected<std::string, int> search_path(const std::string& name) {
    if (name.empty()) return std::unexpected(ENOENT);
    const char* path_env = ::getenv("PATH");
    std::string_view path = path_env ? path_env : "/usr/bin:/bin";
    int error = ENOENT;
    for (;;) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? "." : std::string(dir);
        candidate += '/';
        candidate += name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;  // like execvp: remember, keep looking
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::unexpected(error);
}

std::expected<Prepared, int> prepare(const SpawnSpec& cmd) {
    Prepared p;
    const std::string given = cmd.program.string();
    if (cmd.search_path && given.find('/') == std::string::npos) {
        auto found = search_path(given);
        if (!found) return std::unexpected(found.error());
        p.program = std::move(*found);
    } else if (cmd.program.is_relative() && cmd.cwd) {
        // A relative program names a file next to the shell, as the
        // launchers' own existence checks see it, not one below the
        // child's new working directory.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(cmd.program, ec);
        p.program = ec ? given : absolute.string();
    } else {
        p.program = given;
    }

    p.argv_store.reserve(cmd.args.size() + 1);
    p.argv_store.push_back(given);
    p.argv_store.insert(p.argv_store.end(), cmd.args.begin(), cmd.args.end());
    for (auto& arg : p.argv_store) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);

    for (char** entry = environ; entry && *entry; ++entry) p.env_store.emplace_back(*entry);
    for (const auto& [name, value] : cmd.env_set) {
        std::string entry = name + "=" + value;
        bool replaced = false;
        for (auto& existing : p.env_store) {
            if (env_name(existing) == name) {
                if (!replaced) existing = entry;
                else existing.clear();  // a duplicate name: drop it below
                replaced = true;
            }
        }
        if (!replaced) p.env_store.push_back(std::move(entry));
    }
    std::erase_if(p.env_store, [&](const std::string& entry) {
        if (entry.empty()) return true;
        for (const auto& name : cmd.env_unset)
            if (env_name(entry) == name) return true;
        return false;
    });
    for (auto& entry : p.env_store) p.envp.push_back(entry.data());
    p.envp.push_back(nullptr);

    if (cmd.cwd) {
        p.cwd = cmd.cwd->string();
        p.has_cwd = true;
    }
    p.fds[0] = cmd.stdin_fd;
    p.fds[1] = cmd.stdout_fd;
    p.fds[2] = cmd.stderr_fd;
    sigemptyset(&p.empty_mask);
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
        p.max_fd = static_cast<int>(rl.rlim_cur > 1048576 ? 1048576 : rl.rlim_cur);
    return p;
}

int wait_for(pid_t pid, int* status) {
    for (;;) {
        if (::waitpid(pid, status, 0) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

#if defined(__linux__)

// --- child side: async-signal-safe calls only ---------------------------

[[noreturn]] void child_fail(int error_pipe, int error) {
    const char* data = reinterpret_cast<const char*>(&error);
    size_t left = sizeof error;
    while (left > 0) {
        ssize_t n = ::write(error_pipe, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, int error_pipe, pid_t shell_pid) {
    // Dies with the shell even when the shell is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(error_pipe, errno);
    if (::getppid() != shell_pid) ::_exit(127);  // the shell is already gone

    int src[3] = {p.fds[0], p.fds[1], p.fds[2]};
    // A source that sits on another target slot would be overwritten by the
    // dup2 below before its turn; park it above 2 first.
    for (int i = 0; i < 3; ++i) {
        if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
            int old = src[i];
            int moved = ::fcntl(old, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) child_fail(error_pipe, errno);
            for (int j = i; j < 3; ++j)
                if (src[j] == old) src[j] = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0) continue;
        if (src[i] == i) {
            int flags = ::fcntl(i, F_GETFD);
            if (flags < 0 || ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(error_pipe, errno);
        } else if (::dup2(src[i], i) < 0) {
            child_fail(error_pipe, errno);
        }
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
    struct sigaction pipe_default;
    ::memset(&pipe_default, 0, sizeof pipe_default);
    pipe_default.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &pipe_default, nullptr);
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
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.error = errno;
        return outcome;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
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

std::expected<pid_t, int> start_prepared(const Prepared& p) {
    Spawner* spawner = Spawner::instance();
    if (!spawner) return std::unexpected(EAGAIN);
    ForkOutcome forked = spawner->run(p);
    if (forked.pid < 0) return std::unexpected(forked.error);

    // The pipe closes on a successful exec; otherwise it carries the errno.
    UniqueFd status(forked.status_fd);
    int child_error = 0;
    size_t got = 0;
    auto* buffer = reinterpret_cast<char*>(&child_error);
    while (got < sizeof child_error) {
        ssize_t n = ::read(status.get(), buffer + got, sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof child_error) {
        int ignored;
        (void)wait_for(forked.pid, &ignored);
        return std::unexpected(child_error);
    }
    return forked.pid;
}

#else  // !__linux__

std::expected<pid_t, int> start_prepared(const Prepared& p) {
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) return std::unexpected(rc);
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return std::unexpected(rc);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Only what the file actions name survives into the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // The macOS shell ignores the exit signals to receive them through its run
    // loop instead; a child must not inherit that, or it could not be stopped
    // politely by anyone (nor could what it starts itself).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &p.empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    for (int i = 0; i < 3 && rc == 0; ++i) {
        if (p.fds[i] >= 0 && p.fds[i] != i) {
            rc = posix_spawn_file_actions_adddup2(&actions, p.fds[i], i);
        } else {
#if defined(__APPLE__)
            rc = posix_spawn_file_actions_addinherit_np(&actions, i);
#endif
        }
    }
    if (rc == 0 && p.has_cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, p.cwd.c_str());
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, p.program.c_str(), &actions, &attr, p.argv.data(), p.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

#endif

UniqueFd open_null(int flags) { return UniqueFd(::open("/dev/null", flags | O_CLOEXEC)); }

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnSpec& cmd) {
    auto prepared = prepare(cmd);
    if (!prepared) return std::unexpected(prepared.error());
    return start_prepared(*prepared);
}

std::expected<ToolOutcome, int> run_tool(const std::string& name, const std::vector<std::string>& args, ToolStdin in,
                                         ToolOutput out,
                                         const std::vector<std::pair<std::string, std::string>>& env_set,
                                         const std::vector<std::string>& env_unset, const OutputSink& sink) {
    SpawnSpec cmd;
    cmd.program = name;
    cmd.search_path = true;
    cmd.args = args;
    cmd.env_set = env_set;
    cmd.env_unset = env_unset;

    UniqueFd null_in, null_out, null_err, capture_read, capture_write;
    if (in == ToolStdin::Null) {
        null_in = open_null(O_RDONLY);
        if (!null_in) return std::unexpected(errno);
        cmd.stdin_fd = null_in.get();
    }
    if (out == ToolOutput::Capture) {
        int fds[2];
#if defined(__linux__)
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#else
        if (::pipe(fds) != 0) return std::unexpected(errno);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
        capture_read.reset(fds[0]);
        capture_write.reset(fds[1]);
        cmd.stdout_fd = capture_write.get();
    } else if (out == ToolOutput::Null) {
        null_out = open_null(O_WRONLY);
        if (!null_out) return std::unexpected(errno);
        cmd.stdout_fd = null_out.get();
    }
    if (out != ToolOutput::Inherit) {
        null_err = open_null(O_WRONLY);
        if (!null_err) return std::unexpected(errno);
        cmd.stderr_fd = null_err.get();
    }

    auto pid = spawn_process(cmd);
    // Our copy of the write end must go, or the read below never sees EOF.
    capture_write.reset();
    null_in.reset();
    null_out.reset();
    null_err.reset();
    if (!pid) return std::unexpected(pid.error());

    ToolOutcome outcome;
    if (capture_read) {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(capture_read.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!sink) {
                outcome.out.append(buffer, static_cast<size_t>(n));
            } else if (!sink(std::string_view(buffer, static_cast<size_t>(n)))) {
                (void)::kill(*pid, SIGKILL);
                break;
            }
        }
    }
    int status = 0;
    if (int err = wait_for(*pid, &status)) return std::unexpected(err);
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace quillora
