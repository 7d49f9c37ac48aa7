#pragma once
// The services suite's helper program (tests/services/helper.cpp), which the
// suites that test the spawner start as their child, and what its `report`
// command prints. The test target defines SERVICES_TEST_HELPER.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quillora::test {

inline std::filesystem::path helper_program() { return SERVICES_TEST_HELPER; }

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
