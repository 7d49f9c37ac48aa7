#include "support/standin_report.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quillora::test {
namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<int> number(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<StandinReport> read_standin_report(const std::filesystem::path& dir, const std::string& service) {
    std::ifstream in(dir / (service + ".report"), std::ios::binary);
    if (!in) return std::nullopt;
    StandinReport report;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
        if (key == "service")
            report.service = value;
        else if (key == "argv")
            report.argv.push_back(value);
        else if (key == "executable")
            report.executable = value;
        else if (key == "cwd")
            report.cwd = value;
        else if (key == "env")
            report.env[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
        else if (key == "pid")
            report.pid = number(value);
        else if (key == "ppid")
            report.ppid = number(value);
        else if (key == "pgid")
            report.pgid = number(value);
        else if (key == "stdin_file")
            report.stdin_file = value;
        else if (key == "stdout_file")
            report.stdout_file = value;
        else if (key == "stderr_file")
            report.stderr_file = value;
        else if (key == "fds") {
            std::istringstream list(value);
            for (std::string fd; std::getline(list, fd, ',');) report.fds.push_back(number(fd).value_or(-1));
        }
    }
    return report;
}

std::string file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::optional<pid_t> standin_pid(const std::filesystem::path& dir, const std::string& service) {
    auto report = read_standin_report(dir, service);
    if (!report || !report->pid || *report->pid <= 0) return std::nullopt;
    return report->pid;
}

std::vector<pid_t> standin_pids(const std::filesystem::path& dir, const std::vector<std::string>& services) {
    std::vector<pid_t> pids;
    for (const auto& service : services) {
        if (auto pid = standin_pid(dir, service))
            pids.push_back(*pid);
        else
            ADD_FAILURE() << "the " << service << " stand-in never reported its pid";
    }
    return pids;
}

}  // namespace quillora::test
