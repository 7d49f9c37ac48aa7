// A small program the services tests run as a real child.
//   helper report                 prints "fds=0,1,2 pgid=N ppid=N cwd=PATH args=A|B|..."
//   helper spawn-from-thread P..  starts P (args follow) from a thread that
//                                 then ends, prints the child's pid, waits forever
//   helper sysaudio-bin DIR       prints sysaudio_bin(DIR) as seen from wherever
//                                 this program was copied to
//   helper watched PROGRAM N      a shell with no parent-death signal: starts
//                                 the watchdog PROGRAM, then N `sleep` children
//                                 named to it; prints "WATCHDOG_PID CHILD..." and
//                                 waits forever
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "services/launchers.hpp"
#include "base/process.hpp"
#include "services/sidecars.hpp"
#include "services/watchdog.hpp"

extern char** environ;

namespace {

std::string open_fds() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/dev/fd");  // Linux and macOS alike
    if (!dir) return "?";
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

int report(int argc, char** argv) {
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '?';
    std::string args;
    for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
    std::printf("fds=%s pgid=%d ppid=%d cwd=%s args=%s\n", open_fds().c_str(), static_cast<int>(::getpgid(0)),
                static_cast<int>(::getppid()), cwd, args.c_str());
    return 0;
}

int spawn_from_thread(int argc, char** argv) {
    quillora::SpawnSpec cmd;
    cmd.program = argv[2];
    cmd.search_path = true;
    for (int i = 3; i < argc; ++i) cmd.args.emplace_back(argv[i]);
    // The grandchild must not hold our stdout, or the reader never sees EOF.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    cmd.stdout_fd = null_fd;
    cmd.stderr_fd = null_fd;
    pid_t child = -1;
    std::thread([&] {
        if (auto pid = quillora::spawn_process(cmd)) child = *pid;
    }).join();
    if (child <= 0) return 1;
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;) ::pause();
}

// Children come from posix_spawn here, never from the spawner, so that only
// the watchdog can stop them when this process is killed.
int watched(const char* program, int count) {
    auto watchdog = quillora::Watchdog::start(program);
    if (!watchdog) {
        std::fprintf(stderr, "%s\n", watchdog.error().c_str());
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string line = std::to_string((*watchdog)->pid());
    for (int i = 0; i < count; ++i) {
        char sleep_name[] = "sleep";
        char duration[] = "1000";
        char* args[] = {sleep_name, duration, nullptr};
        pid_t pid;
        if (::posix_spawnp(&pid, "sleep", &actions, nullptr, args, environ) != 0) return 1;
        if (!(*watchdog)->watch(pid)) return 1;
        line += " " + std::to_string(pid);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

// Like watched, through the registry: its first watchdog is killed, and the
// registry's watch must start a new one that follows every live child. Prints
// the new watchdog's pid, then the children's.
int watched_replaced(const char* program, int count) {
    auto sidecars = std::make_shared<quillora::Sidecars>(program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string children;
    for (int i = 0; i < count; ++i) {
        auto started = sidecars->start([&]() -> std::expected<quillora::ChildHandle, std::string> {
            char sleep_name[] = "sleep";
            char duration[] = "1000";
            char* args[] = {sleep_name, duration, nullptr};
            pid_t pid;
            if (::posix_spawnp(&pid, "sleep", &actions, nullptr, args, environ) != 0)
                return std::unexpected(std::string("posix_spawnp"));
            return quillora::ChildHandle(pid);
        });
        if (!started) return 1;
        children += " " + std::to_string(*started);
    }
    const auto first = sidecars->watchdog_pid();
    if (!first) return 1;
    (void)quillora::send_signal(*first, SIGKILL);
    quillora::tend_every(sidecars, std::chrono::milliseconds(20));
    for (;;) {
        if (auto now = sidecars->watchdog_pid(); now && *now != *first) {
            std::printf("%d%s\n", static_cast<int>(*now), children.c_str());
            std::fflush(stdout);
            for (;;) ::pause();
        }
        ::usleep(10000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "report") return report(argc, argv);
    if (command == "spawn-from-thread" && argc > 2) return spawn_from_thread(argc, argv);
    if (command == "sysaudio-bin" && argc > 2) {
        std::printf("%s\n", quillora::sysaudio_bin(argv[2]).c_str());
        return 0;
    }
    if (command == "watched" && argc > 3) return watched(argv[2], std::atoi(argv[3]));
    if (command == "watched-replaced" && argc > 3) return watched_replaced(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: helper report | spawn-from-thread PROGRAM ARGS... | sysaudio-bin DIR | watched PROGRAM N\n");
    return 2;
}
