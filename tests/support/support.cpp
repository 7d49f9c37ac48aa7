#include "support/support.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace quillora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // The physical path: a Mac's TMPDIR passes through a link (/var is
    // /private/var), and getcwd() and the executable's path report the
    // folder without it.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must not block the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// A zombie still answers kill(pid, 0); what it is comes from the process table.
bool process_running(int pid) {
    if (!send_signal(pid, 0)) return false;
#if defined(__linux__)
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return !line.empty();
    return line[close + 2] != 'Z' && line[close + 2] != 'X';
#else
    std::string command = "ps -o stat= -p " + std::to_string(pid);
    std::FILE* ps = ::popen(command.c_str(), "r");
    if (!ps) return true;
    char state[16] = {};
    bool listed = std::fgets(state, sizeof state, ps) != nullptr;
    ::pclose(ps);
    return listed && state[0] != 'Z';
#endif
}

bool signal_process(std::optional<pid_t> pid, int signo) {
    if (!pid || *pid <= 0) {
        ADD_FAILURE() << "refused to send signal " << signo << " to "
                      << (pid ? "pid " + std::to_string(*pid) : std::string("a process that never reported"))
                      << ": that reaches more than one process of ours";
        return false;
    }
    return send_signal(*pid, signo).has_value();
}

}  // namespace quillora::test
