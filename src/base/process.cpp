/*
 * Turns a SpawnSpec into the ready-made argv, environment and stdio plan that start_prepared
 * needs, then starts the child while holding handed_out_mutex and records its pid in handed_out().
 * wait_child, and wait_exit and try_wait through it, removes a pid once it is reaped.
 * reap_unless_handed_out takes the same lock and skips recorded pids, so it only ever reaps
 * children nobody was given. run_tool builds on spawn_process: it wires stdin and output to
 * /dev/null or a pipe, reads the captured output and can enforce a time limit with SIGKILL.
 */
#include "base/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/deadline.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process_mechanism.hpp"

// The shell's current environment, which prepare copies as the starting point of every child's
// environment.
extern char** environ;

namespace quillora {
namespace {
// Tools answer in a few lines; a runaway one must not fill our memory.
constexpr std::size_t kToolOutputLimit = 4 << 20;

// Every pid spawn_process handed out whose owner has not reaped it yet. One
// lock covers the start and the record, and each reap of an orphan, so an
// orphan reaper can never take a child whose owner is about to wait for it.
std::mutex handed_out_mutex;
// Built on first use inside the function, so it exists before any caller touches it; every access
// must hold handed_out_mutex.
std::unordered_set<pid_t>& handed_out() {
    static std::unordered_set<pid_t> pids;
    return pids;
}
}  // namespace

namespace spawning {

// Retries only on EINTR; every other result, including 0 under WNOHANG or -1 with ECHILD, goes
// back unchanged.
pid_t waitpid_retrying(pid_t pid, int* status, int options) {
    for (;;) {
        const pid_t got = ::waitpid(pid, status, options);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace spawning

pid_t wait_child(pid_t pid, int* status, int options) {
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    const pid_t got = spawning::waitpid_retrying(pid, status, options);
    // Only an actual reap removes the pid: 0 from WNOHANG means the child still runs and must stay
    // recorded.
    if (got == pid) {
        std::lock_guard lock(handed_out_mutex);
        handed_out().erase(pid);
    }
    return got;
}

std::expected<void, int> send_signal(pid_t pid, int signo) {
    if (pid <= 0) return std::unexpected(EINVAL);
    if (::kill(pid, signo) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> send_group_signal(pid_t group, int signo) {
    // killpg(0) would signal the shell's own group, so 1 and below are refused before anything is
    // sent.
    if (group <= 1) return std::unexpected(EINVAL);
    if (::killpg(group, signo) != 0) return std::unexpected(errno);
    return {};
}

std::expected<int, int> wait_exit(pid_t pid) {
    int status = 0;
    // With no options waitpid returns the pid or -1, so any other result means errno holds the
    // failure.
    if (wait_child(pid, &status, 0) != pid) return std::unexpected(errno);
    return status;
}

std::expected<std::optional<int>, int> try_wait(pid_t pid) {
    int status = 0;
    const pid_t got = wait_child(pid, &status, WNOHANG);
    if (got < 0) return std::unexpected(errno);
    // 0 from WNOHANG: the child has not ended yet.
    if (got != pid) return std::nullopt;
    return status;
}

std::vector<pid_t> reap_unless_handed_out(const std::vector<pid_t>& zombies) {
    std::vector<pid_t> reaped;
    // The lock is held for the whole loop, so a pid that spawn_process is starting cannot be
    // reaped here before it is recorded.
    std::lock_guard lock(handed_out_mutex);
    for (pid_t pid : zombies) {
        if (pid <= 0 || handed_out().contains(pid)) continue;
        int status = 0;
        // Plain waitpid, because these pids were never recorded and there is nothing to erase; an
        // ECHILD or a still-running pid is simply not reported.
        if (::waitpid(pid, &status, WNOHANG) == pid) reaped.push_back(pid);
    }
    return reaped;
}

namespace spawning {
namespace {

// An entry without '=' counts as a name in full.
std::string_view env_name(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::expected<std::string, int> search_path(const std::string& name) {
    if (name.empty()) return std::unexpected(ENOENT);
    const char* path_env = ::getenv("PATH");
    // With PATH unset, only /usr/bin and /bin are searched.
    std::string_view path = path_env ? path_env : "/usr/bin:/bin";
    int error = ENOENT;
    for (;;) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        // An empty element means the current directory: PATH "/a::/b" tries /a/name, ./name, then
        // /b/name.
        std::string candidate = dir.empty() ? "." : std::string(dir);
        candidate += '/';
        candidate += name;
        if (is_regular_file_at(candidate)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            // EACCES is kept even when later folders lack the file; ENOENT remains only when no
            // regular file turned up anywhere.
            error = EACCES;  // like execvp: remember, keep looking
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::unexpected(error);
}

}  // namespace

std::expected<StdioPlan, int> plan_stdio(const int (&fds)[3]) {
    StdioPlan plan;
    std::copy(std::begin(fds), std::end(fds), plan.from);
    auto copy_above_2 = [&plan](int fd) -> std::expected<int, int> {
        // The copy lands at 3 or above, where the child's dup2 onto 0-2 cannot overwrite it, and
        // is close-on-exec, so it is gone after exec.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return std::unexpected(errno);
        plan.copies.emplace_back(copy);
        return copy;
    };
    for (int i = 0; i < 3; ++i) {
        const int from = plan.from[i];
        // -1 keeps the shell's stream; a descriptor above 2 can be dup2'ed directly because no
        // slot's dup2 can overwrite it.
        if (from < 0 || from > 2) continue;
        if (from != i) {
            // Another slot's dup2 may come first and overwrite it.
            auto copy = copy_above_2(from);
            if (!copy) return std::unexpected(copy.error());
            // Example: stdin_fd 1 and stdout_fd 0. Without copies, dup2(1,0) would run first and
            // then dup2(0,1) would pass the old 1 on again. Every later slot naming the same
            // source reuses the one copy.
            for (int j = i; j < 3; ++j)
                if (plan.from[j] == from) plan.from[j] = *copy;
            continue;
        }
        // The slot's own stream, possibly marked close-on-exec by its owner:
        // a dup2 from a copy hands it over without the mark.
        const int flags = ::fcntl(i, F_GETFD);
        if (flags < 0) return std::unexpected(errno);
        // Not close-on-exec, so the stream already survives exec as it is and needs no dup2.
        if ((flags & FD_CLOEXEC) == 0) continue;
        auto copy = copy_above_2(i);
        if (!copy) return std::unexpected(copy.error());
        // Now from differs from i, so the child's dup2 produces slot i without the close-on-exec
        // mark.
        plan.from[i] = *copy;
    }
    return plan;
}

std::expected<Prepared, int> prepare(const SpawnSpec& cmd) {
    Prepared p;
    const std::string given = cmd.program.string();
    // Only a bare name is looked up; a name containing '/' is used as the path, as execvp does.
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
        // Resolved against the shell's working directory now, before the child's chdir; if that
        // fails the name is used as given.
        p.program = ec ? given : absolute.string();
    } else {
        p.program = given;
    }

    p.argv_store.reserve(cmd.args.size() + 1);
    // argv[0] is the name as given, not the resolved path.
    p.argv_store.push_back(given);
    p.argv_store.insert(p.argv_store.end(), cmd.args.begin(), cmd.args.end());
    // argv points into argv_store's strings, so argv_store must not change after this.
    for (auto& arg : p.argv_store) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);

    for (char** entry = environ; entry && *entry; ++entry) p.env_store.emplace_back(*entry);
    for (const auto& [name, value] : cmd.env_set) {
        std::string entry = name;
        entry += '=';
        entry += value;
        bool replaced = false;
        for (auto& existing : p.env_store) {
            if (env_name(existing) == name) {
                // The first entry with this name takes the new value; later duplicates are
                // emptied. A later env_set pair of the same name overrides an earlier one.
                if (!replaced)
                    existing = entry;
                else
                    existing.clear();  // a duplicate name: drop it below
                replaced = true;
            }
        }
        if (!replaced) p.env_store.push_back(std::move(entry));
    }
    // Unsetting runs after every env_set, so a name in both lists ends up removed.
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
    p.own_group = cmd.own_group;
    auto stdio = plan_stdio({cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd});
    if (!stdio) return std::unexpected(stdio.error());
    p.stdio = std::move(*stdio);
    sigemptyset(&p.empty_mask);
    struct rlimit rl;
    // max_fd bounds the child's descriptor-closing loop when close_range fails; an unlimited or
    // unreadable limit leaves Prepared's default.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
        p.max_fd = static_cast<int>(rl.rlim_cur > 1048576 ? 1048576 : rl.rlim_cur);
    return p;
}

}  // namespace spawning

namespace {

// Close-on-exec: the child only gets its dup2'ed copy.
UniqueFd open_null(int flags) { return UniqueFd(::open("/dev/null", flags | O_CLOEXEC)); }

}  // namespace

std::expected<std::string, int> find_on_search_path(const std::string& name) { return spawning::search_path(name); }

std::expected<pid_t, int> spawn_process(const SpawnSpec& cmd) {
    auto prepared = spawning::prepare(cmd);
    if (!prepared) return std::unexpected(prepared.error());
    // The lock covers the start as well as the insert, so an orphan reaper never sees this pid
    // unrecorded.
    std::lock_guard lock(handed_out_mutex);
    auto pid = spawning::start_prepared(*prepared);
    if (pid) handed_out().insert(*pid);
    return pid;
}

std::expected<ToolOutcome, int> run_tool(const std::string& name, const std::vector<std::string>& args,
                                         const ToolOptions& options) {
    SpawnSpec cmd;
    cmd.program = name;
    cmd.search_path = true;
    cmd.args = args;
    cmd.env_set = options.env_set;
    cmd.env_unset = options.env_unset;

    UniqueFd null_in, null_out, null_err, capture_read, capture_write;
    // Inherit leaves stdin_fd at -1, so the child keeps the shell's stdin.
    if (options.input == ToolStdin::Null) {
        null_in = open_null(O_RDONLY);
        if (!null_in) return std::unexpected(errno);
        cmd.stdin_fd = null_in.get();
    }
    if (options.output == ToolOutput::Capture) {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        capture_read = std::move(pipe->read_end);
        capture_write = std::move(pipe->write_end);
        cmd.stdout_fd = capture_write.get();
    } else if (options.output == ToolOutput::Null) {
        null_out = open_null(O_WRONLY);
        if (!null_out) return std::unexpected(errno);
        cmd.stdout_fd = null_out.get();
    }
    // Standard error goes to /dev/null for both Capture and Null.
    if (options.output != ToolOutput::Inherit) {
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
    // Zero or negative means no limit.
    const bool limited = options.time_limit > std::chrono::milliseconds::zero();
    const Deadline deadline(options.time_limit);
    // The tool is still ours to signal until it is reaped below.
    auto out_of_time = [&] {
        // Only signals the tool; the waiting loop below still reaps it.
        if (!limited || !deadline.expired()) return false;
        (void)send_signal(*pid, SIGKILL);
        outcome.timed_out = true;
        return true;
    };
    // Waits for output until the deadline; false once there is none to wait for.
    auto readable = [&] {
        // Without a limit, read blocks directly.
        if (!limited) return true;
        for (;;) {
            if (out_of_time()) return false;
            pollfd pfd{capture_read.get(), POLLIN, 0};
            int ready = ::poll(&pfd, 1, deadline.left());
            if (ready > 0) return true;
            // A poll that times out returns 0 and loops to the deadline check; any real poll error
            // ends the reading.
            if (ready < 0 && errno != EINTR) return false;
        }
    };
    if (capture_read) {
        char buffer[8192];
        for (;;) {
            if (!readable()) break;
            ssize_t n = ::read(capture_read.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // 0 is end of file; any other read error also ends the reading.
            if (n <= 0) break;
            std::string_view piece(buffer, static_cast<size_t>(n));
            if (options.sink) {
                // Refused by the sink: the tool is killed, and the wait below reaps it.
                if (!options.sink(piece)) {
                    (void)send_signal(*pid, SIGKILL);
                    break;
                }
            } else if (outcome.out.size() < kToolOutputLimit) {
                // Bytes beyond the limit are dropped, but reading goes on, so the tool never
                // blocks on a full pipe.
                outcome.out.append(piece.substr(0, kToolOutputLimit - outcome.out.size()));
            }
        }
    }
    int status = 0;
    if (limited) {
        // Polled: a blocking wait could outlast the limit.
        for (;;) {
            auto done = try_wait(*pid);
            if (!done) return std::unexpected(done.error());
            // An engaged optional means the tool ended and was reaped.
            if (*done) {
                status = **done;
                break;
            }
            if (out_of_time()) {
                // SIGKILL has already been sent, so this blocking wait only reaps the dying tool.
                auto killed = wait_exit(*pid);
                if (!killed) return std::unexpected(killed.error());
                status = *killed;
                break;
            }
            ::usleep(5000);
        }
    } else if (auto ended = wait_exit(*pid); ended) {
        status = *ended;
    } else {
        return std::unexpected(ended.error());
    }
    // A tool ended by a signal leaves exited false and status at -1.
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace quillora
