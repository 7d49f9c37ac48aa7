#include "support/standin_report.hpp"

#include <fstream>
#include <sstream>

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

int number(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return -1;
    }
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
        else if (key == "stdout_target")
            report.stdout_target = value;
        else if (key == "stderr_target")
            report.stderr_target = value;
        else if (key == "fds") {
            std::istringstream list(value);
            for (std::string fd; std::getline(list, fd, ',');) report.fds.push_back(number(fd));
        }
    }
    return report;
}

int standin_pid(const std::filesystem::path& dir, const std::string& service) {
    auto report = read_standin_report(dir, service);
    return report ? report->pid : -1;
}

}  // namespace quillora::test
