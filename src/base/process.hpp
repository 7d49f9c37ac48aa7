#pragma once
// Starting child processes directly (no shell), safely from a multithreaded
// process. Every child gets: an empty signal mask, SIGPIPE at its default,
// only the descriptors 0-2 that its SpawnSpec names, the shell's process
// group unless it asks for one of its own, default dispositions for the exit
// signals and SIGPIPE, and (when built with QUILLORA_PARENT_DEATH_SIGNAL,
// Linux only) SIGKILL when the shell dies.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

struct SpawnSpec {
    // A path, or with search_path a bare name looked up in the shell's PATH.
    std::filesystem::path program;
    bool search_path = false;
    std::vector<std::string> args;             // after the program name (argv[0] is program)
    std::optional<std::filesystem::path> cwd;  // none: the shell's own
    // Added to (or replacing in) the shell's environment, in this order.
    std::vector<std::pair<std::string, std::string>> env_set;
    // Removed from the child's environment.
    std::vector<std::string> env_unset;
    // -1 keeps the shell's own stream; otherwise dup2'ed onto 0, 1, 2.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // A process group of its own, numbered by its pid: a signal to the
    // shell's group (a terminal's Ctrl-C or job control, a killpg(0) of a
    // sibling) misses it, and one to its group misses the shell.
    bool own_group = false;
};

// Where a start with search_path would find this bare name: the path, or
// ENOENT (nowhere) / EACCES (only files that may not be executed).
std::expected<std::string, int> find_on_search_path(const std::string& name);

// Starts the child; returns its pid, or the errno of the failed start
// (including exec failures such as EACCES or a missing working directory).
// The pid counts as handed out until wait_child reaps it.
std::expected<pid_t, int> spawn_process(const SpawnSpec& cmd);

// waitpid on one child spawn_process started (through EINTR); once reaped,
// its pid no longer counts as handed out. Whoever owns a started child reaps
// it through this (or wait_exit / try_wait), never through waitpid itself.
// A pid of 0 or below (any child, or a group's) fails with ECHILD: it would
// reap children that belong to someone else.
pid_t wait_child(pid_t pid, int* status, int options);

// kill(2) aimed at one process. 0, -1 and below name a process group or every
// process this user may signal, which no caller ever means: they are refused
// with EINVAL and nothing is sent. Error: errno.
std::expected<void, int> send_signal(pid_t pid, int signo);
// killpg(2) of a group a child was started in (own_group: its pid). 1 and
// below are refused with EINVAL. Only for a child not yet reaped: until then
// no other group can take its number.
std::expected<void, int> send_group_signal(pid_t group, int signo);

// Waits for the child to end and reaps it: its wait status, or errno (ECHILD
// when it is not ours or was reaped already).
std::expected<int, int> wait_exit(pid_t pid);
// Reaps the child if it has ended, without waiting: its wait status, nothing
// while it runs, or errno.
std::expected<std::optional<int>, int> try_wait(pid_t pid);

// Reaps those of these ended children that spawn_process never handed out
// (orphans adopted from the services), without waiting; the pids reaped.
std::vector<pid_t> reap_unless_handed_out(const std::vector<pid_t>& zombies);

struct ToolOutcome {
    bool exited = false;     // ended normally (not by a signal)
    int status = -1;         // exit status when exited
    std::string out;         // captured standard output (when asked for)
    bool timed_out = false;  // ended (SIGKILL) when its time limit passed
};

enum class ToolStdin { Null, Inherit };
enum class ToolOutput { Capture, Null, Inherit };
// Takes captured output piece by piece instead of ToolOutcome::out keeping
// it; returning false ends the tool (SIGKILL) and the reading.
using OutputSink = std::function<bool(std::string_view)>;

// What a caller of run_tool may set; the defaults run a tool that reads
// nothing and whose output is kept.
struct ToolOptions {
    ToolStdin input = ToolStdin::Null;
    // Standard error goes to the null device unless Inherit.
    ToolOutput output = ToolOutput::Capture;
    std::vector<std::pair<std::string, std::string>> env_set{};
    std::vector<std::string> env_unset{};
    OutputSink sink{};
    // Zero: none. A tool still running when it passes is ended with SIGKILL
    // and reaped, and the outcome says timed_out.
    std::chrono::milliseconds time_limit{0};
};

// Runs a system tool found through PATH and waits for it.
// Error: errno when it could not be started.
std::expected<ToolOutcome, int> run_tool(const std::string& name, const std::vector<std::string>& args,
                                         const ToolOptions& options = {});

}  // namespace quillora
