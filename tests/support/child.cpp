/*
 * Starts and owns the processes a test needs, either through the program's own spawner from a
 * SpawnSpec or directly with posix_spawnp from a ChildSpec. When output is captured, only the read
 * end of a pipe stays in out_. The pid stays in pid_ until running, wait or stop reaps the child,
 * which stores the raw wait status in status_ and sets pid_ to -1. release hands the pid off
 * without reaping it. Destruction and move-assignment stop any child still held, first with
 * SIGTERM and the grace from the spec when that grace is above zero, otherwise with SIGKILL at
 * once.
 */
#include "support/child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support/support.hpp"

extern char** environ;

namespace quillora::test {
namespace {

// The environment is the test's own environ, then env_set overrides it, then env_unset removes
// names, so a name in both lists ends up removed. Because it passes through a std::map, the result
// comes out sorted by name. Example: environ {PATH=/bin, HOME=/h}, env_set {A,1}, env_unset {PATH}
// gives {"A=1", "HOME=/h"}.
std::vector<std::string> environment_with(const ChildSpec& how) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : how.env_set) merged[name] = value;
    for (const auto& name : how.env_unset) merged.erase(name);
    std::vector<std::string> env;
    for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
    return env;
}

// The pid, or the errno of the failed start.
std::expected<pid_t, int> posix_start(const ChildSpec& how, int stdout_pipe) {
    if (how.argv.empty()) return std::unexpected(EINVAL);
    // Local copies keep the char* pointers valid and writable until posix_spawnp has returned.
    std::vector<std::string> argv = how.argv, env = environment_with(how);
    std::vector<char*> args, envp;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (how.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (how.output) {
        posix_spawn_file_actions_addopen(&actions, 1, how.output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // This comes after the output file's actions, so the pipe takes over descriptor 1 while
    // descriptor 2 keeps the file; errors, added next, replaces descriptor 2 again.
    if (stdout_pipe >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_pipe, 1);
    if (how.errors)
        posix_spawn_file_actions_addopen(&actions, 2, how.errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The dup2 gives the child a descriptor 3 without close-on-exec, so a pipe end made with
    // O_CLOEXEC still reaches it.
    if (how.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, how.fd3, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (how.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Process group 0 makes the child's own pid its group id.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH when it has no slash; it returns an error number
    // instead of setting errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

}  // namespace

// write_end is local, so the parent's copy of the pipe's write end closes when the constructor
// returns; only then can read_all see end of file once the child is gone. If the pipe fails, pid_
// stays -1 and start_error_ holds its errno.
Child::Child(const ChildSpec& how) : stop_grace_(how.stop_grace) {
    UniqueFd write_end;
    if (how.capture_stdout && !open_capture(write_end)) return;
    auto pid = posix_start(how, write_end.get());
    if (pid)
        pid_ = *pid;
    else
        start_error_ = pid.error();
}

Child::Child(SpawnSpec how, bool capture_stdout) {
    UniqueFd write_end;
    if (capture_stdout) {
        if (!open_capture(write_end)) return;
        how.stdout_fd = write_end.get();
    }
    auto pid = spawn_process(how);
    if (pid)
        pid_ = *pid;
    else
        start_error_ = pid.error();
}

bool Child::open_capture(UniqueFd& write_end) {
    auto pipe = make_pipe();
    if (!pipe) {
        start_error_ = pipe.error();
        return false;
    }
    out_ = std::move(pipe->read_end);
    write_end = std::move(pipe->write_end);
    return true;
}

// The source is left with pid -1, so its destructor does not stop the child that moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      start_error_(other.start_error_),
      status_(std::exchange(other.status_, std::nullopt)),
      stop_grace_(other.stop_grace_),
      out_(std::move(other.out_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped with this object's own grace before it is overwritten.
        stop(stop_grace_);
        pid_ = std::exchange(other.pid_, -1);
        start_error_ = other.start_error_;
        status_ = std::exchange(other.status_, std::nullopt);
        stop_grace_ = other.stop_grace_;
        out_ = std::move(other.out_);
    }
    return *this;
}

Child::~Child() { stop(stop_grace_); }

// Reads one byte at a time so that nothing past the line feed leaves the pipe; the rest stays
// there for the next call. End of file or an error ends the line early; EINTR is retried.
std::string Child::read_line() {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(out_.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

// End of file comes only once every write end is closed, so this blocks until the child, and any
// process it passed the pipe to, has closed its end.
std::string Child::read_all() {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// If try_wait fails, the pid is dropped without a status, so wait then returns -1.
bool Child::running() {
    if (pid_ <= 0) return false;
    auto ended = try_wait(pid_);
    if (ended && !*ended) return true;
    if (ended) status_ = **ended;
    pid_ = -1;
    return false;
}

int Child::wait(std::chrono::milliseconds limit) {
    if (limit >= kForever) {
        if (pid_ > 0) {
            if (auto ended = wait_exit(pid_)) status_ = *ended;
        }
        pid_ = -1;
    } else {
        eventually([&] { return !running(); }, limit);
    }
    // Example: exit(3) gives 3; death by SIGKILL, a failed reap or a child still running past the
    // limit gives -1.
    if (pid_ > 0 || !status_ || !WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
}

void Child::signal(int signo) {
    if (pid_ > 0) (void)send_signal(pid_, signo);
}

// Whichever path runs, the final SIGKILL is followed by a blocking wait, so the child is reaped
// when this returns.
void Child::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (grace.count() > 0) {
        (void)send_signal(pid_, SIGTERM);
        wait(grace);
        if (pid_ <= 0) return;
    }
    (void)send_signal(pid_, SIGKILL);
    wait();
}

pid_t Child::release() { return std::exchange(pid_, -1); }

// All output is read before waiting, so a child that fills the pipe is not left blocked while the
// test waits on it.
ChildRun run_and_capture(SpawnSpec cmd) {
    ChildRun run;
    Child child(std::move(cmd), true);
    run.start_error = child.start_error();
    if (!child.started()) return run;
    run.out = child.read_all();
    child.wait();
    run.status = child.status().value_or(-1);
    return run;
}

// The helper prints "locked" once it holds the lock. Any other line, including the empty one that
// end of file gives, stops it, so the returned Child is no longer running.
Child lock_holder(const std::filesystem::path& file) {
    Child holder(ChildSpec{.argv = {QUILLORA_TEST_LOCK_HOLDER, file.string()}, .capture_stdout = true});
    if (holder.started() && holder.read_line() != "locked") holder.stop();
    return holder;
}

// The wait reaps the process, so the returned pid belonged to it and now names no process of ours.
pid_t ended_pid() {
    Child gone(ChildSpec{.argv = {"true"}});
    const pid_t pid = gone.pid();
    gone.wait();
    return pid;
}

// True only when waitpid fails with ECHILD; a child still running gives 0 here.
bool reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace quillora::test
