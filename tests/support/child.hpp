#pragma once
// A process a test starts and owns: killed and reaped when the test lets go
// of it, unless it was waited for or released.
//
// Two ways in. A SpawnSpec goes through the program's own spawner, so the
// child gets exactly what the program's children get (the suites that test
// that spawner, and children standing in for the program's). A ChildSpec is
// started by the test itself with posix_spawn, for the tools a test sets up
// around the program (an X server, a window manager, an interpreter): they
// may need a descriptor beyond 2 or a process group of their own, and they
// inherit what the test did not mark close-on-exec.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quillora::test {

struct ChildSpec {
    std::vector<std::string> argv{};  // a bare argv[0] is looked up in PATH
    std::vector<std::pair<std::string, std::string>> env_set{};
    std::vector<std::string> env_unset{};
    // Standard output and error appended to this file; none: the test's own.
    std::optional<std::filesystem::path> output{};
    // Standard error alone to this file (made afresh), whatever `output` says.
    std::optional<std::filesystem::path> errors{};
    // Standard output on a pipe (read_line, read_all) instead.
    bool capture_stdout = false;
    bool null_stdin = false;
    int fd3 = -1;            // handed over as descriptor 3
    bool own_group = false;  // so that a signal meant for the test's group misses it
    // On destruction: SIGTERM, this long to end, then SIGKILL. Zero: SIGKILL at once.
    std::chrono::milliseconds stop_grace{0};
};

class Child {
public:
    static constexpr std::chrono::milliseconds kForever = std::chrono::hours(24);

    Child() = default;
    explicit Child(const ChildSpec& how);
    // With capture_stdout, its standard output comes on a pipe (read_line, read_all).
    explicit Child(SpawnSpec how, bool capture_stdout = false);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool started() const { return pid_ > 0 || status_.has_value(); }
    // errno of the failed start, 0 when it started.
    int start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }

    // The next line of the captured output (without its line feed), or what
    // came before its end.
    std::string read_line();
    // The captured output to its end.
    std::string read_all();

    // False once it has ended (and then it is reaped).
    bool running();
    // Its exit status, or -1 when it died of a signal or did not end within the limit.
    int wait(std::chrono::milliseconds limit = kForever);
    // The raw wait status, once reaped.
    std::optional<int> status() const { return status_; }
    void signal(int signo);
    // SIGTERM, `grace` to end, then SIGKILL; reaped either way.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    // The caller reaps it from now on.
    pid_t release();

private:
    bool open_capture(UniqueFd& write_end);

    pid_t pid_ = -1;
    int start_error_ = 0;
    std::optional<int> status_;
    std::chrono::milliseconds stop_grace_{0};
    UniqueFd out_;
};

// Runs the command to its end through the program's spawner and returns its
// standard output and wait status.
struct ChildRun {
    int start_error = 0;  // errno when the start failed
    std::string out;
    int status = -1;  // raw wait status
};
ChildRun run_and_capture(SpawnSpec cmd);

// An id that belonged to a process a moment ago and now belongs to none.
pid_t ended_pid();

// True when the pid is no child of ours any more: reaped, not left behind as
// a zombie.
bool reaped(pid_t pid);

// A process of ours holding an exclusive flock on the file (made if missing)
// until it is stopped, as a stranger holding the instance lock would. It
// holds the lock once this returns; not running when it could not take it.
Child lock_holder(const std::filesystem::path& file);

}  // namespace quillora::test
