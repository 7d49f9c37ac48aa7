#pragma once
// What a stand-in service wrote about itself at start, from the KEY=VALUE
// form it writes beside its JSON report (DIR/{service}.report).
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
    int pid = -1;
    int ppid = -1;
    int pgid = -1;
    std::string stdout_target;  // empty when it was no file
    std::string stderr_target;
};

// None while the stand-in has not written its report (or never started).
std::optional<StandinReport> read_standin_report(const std::filesystem::path& dir, const std::string& service);

// The pid the stand-in reported, or -1.
int standin_pid(const std::filesystem::path& dir, const std::string& service);

}  // namespace quillora::test
