#pragma once
// What a stand-in service wrote about itself at start, from the KEY=VALUE
// form it writes beside its JSON report (DIR/{service}.report).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::test {

struct StandinReport {
    std::string service;
    std::vector<std::string> argv;
    std::string executable;
    std::string cwd;
    std::map<std::string, std::string> env;
    std::vector<int> fds;
    // None when the line was missing or not a number: never a stand-in -1.
    std::optional<pid_t> pid;
    std::optional<pid_t> ppid;
    std::optional<pid_t> pgid;
    // "{device}:{inode}" of what is open on descriptors 0, 1 and 2 (see
    // file_identity); empty when it was closed.
    std::string stdin_file;
    std::string stdout_file;
    std::string stderr_file;
};

// "{device}:{inode}" of the file at this path, as a stand-in reports the
// file its output goes to; empty when there is none.
std::string file_identity(const std::filesystem::path& path);

// None while the stand-in has not written its report (or never started).
std::optional<StandinReport> read_standin_report(const std::filesystem::path& dir, const std::string& service);

// The pid the stand-in reported; none while it has not.
std::optional<pid_t> standin_pid(const std::filesystem::path& dir, const std::string& service);

// The pids these stand-ins reported, in this order. One that has not reported
// fails the test and is left out, so a check over the list never passes on
// a missing service.
std::vector<pid_t> standin_pids(const std::filesystem::path& dir, const std::vector<std::string>& services);

}  // namespace quillora::test
