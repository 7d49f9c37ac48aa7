#pragma once
// Small helpers shared by the test suites: temporary folders, scoped
// environment changes, files, and waiting for a condition.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace quillora::test {

// A fresh folder under the system's temporary directory, removed afterwards;
// its path has no symbolic link in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable; restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Polls the predicate until true or the time is up; returns its last value.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// True while a process with this pid exists (zombies count as gone); a pid
// of 0 or below names no single process and is never running.
bool process_running(int pid);

// Every signal a test sends goes through here. A pid of 0 or below (from a
// stand-in that never reported, a child that is gone, a bad pid file) would
// reach a process group or every process this user may signal: the test
// fails and nothing is sent. True when the signal was delivered.
bool signal_process(std::optional<pid_t> pid, int signo);

// The data directory the program uses with this HOME and no XDG_DATA_HOME.
inline std::filesystem::path data_dir_in(const std::filesystem::path& home) {
#if defined(__APPLE__)
    return home / "Library/Application Support/Quillora";
#else
    return home / ".local/share/Quillora";
#endif
}

inline std::filesystem::path source_dir() { return QUILLORA_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return QUILLORA_BINARY_DIR; }
// A resources directory laid out from standins/ (python/bin/python3, app/, qdrant, quillora-sysaudio).
inline std::filesystem::path standin_resources() { return QUILLORA_STANDIN_RESOURCES; }

}  // namespace quillora::test
