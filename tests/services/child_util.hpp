#pragma once
// Running real children from the tests and reading what they print.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/cloexec.hpp"

namespace quillora::test {

inline std::filesystem::path helper_program() { return SERVICES_TEST_HELPER; }

struct ChildRun {
    int start_error = 0;  // errno when the start failed
    std::string out;
    int status = -1;  // raw wait status
};

// Starts the child with its standard output on a pipe, reads it to the end and
// reaps the child.
inline ChildRun run_and_capture(SpawnSpec cmd) {
    ChildRun run;
    int fds[2] = {-1, -1};
    if (test::cloexec_pipe(fds) != 0) {
        run.start_error = errno;
        return run;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    cmd.stdout_fd = write_end.get();
    auto pid = spawn_process(cmd);
    write_end.reset();
    if (!pid) {
        run.start_error = pid.error();
        return run;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buffer, static_cast<size_t>(n));
    }
    while (::waitpid(*pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// Starts the child with its standard output on a pipe and returns its pid
// and the first line it prints (the rest is left unread).
struct FirstLine {
    pid_t pid = -1;
    std::string line;
};
inline FirstLine start_and_read_line(SpawnSpec cmd) {
    FirstLine result;
    int fds[2] = {-1, -1};
    if (test::cloexec_pipe(fds) != 0) return result;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    cmd.stdout_fd = write_end.get();
    auto pid = spawn_process(cmd);
    write_end.reset();
    if (!pid) return result;
    result.pid = *pid;
    char c;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') result.line += c;
    return result;
}

// True when the pid is no child of ours any more: it was reaped, not left
// behind as a zombie.
inline bool reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// What `helper report` printed.
struct HelperReport {
    std::vector<int> fds;
    int pgid = -1;
    int ppid = -1;
    std::string cwd;
    std::vector<std::string> args;
};

inline HelperReport parse_report(const std::string& line) {
    HelperReport report;
    auto field = [&](const std::string& key) {
        auto at = line.find(key + "=");
        if (at == std::string::npos) return std::string();
        at += key.size() + 1;
        auto end = key == "args" ? line.find('\n', at) : line.find(' ', at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    std::stringstream fds(field("fds"));
    for (std::string item; std::getline(fds, item, ',');) report.fds.push_back(std::stoi(item));
    report.pgid = std::stoi("0" + field("pgid"));
    report.ppid = std::stoi("0" + field("ppid"));
    report.cwd = field("cwd");
    // Split by hand: an empty last argument must survive.
    const std::string args = field("args");
    for (size_t at = 0;;) {
        size_t bar = args.find('|', at);
        report.args.push_back(args.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return report;
}

}  // namespace quillora::test
