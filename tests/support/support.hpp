#pragma once
// Small helpers shared by the test suites: temporary folders, scoped
// environment changes, files, and waiting for a condition.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora::test {

// A fresh folder under the system's temporary directory, removed afterwards.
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

// True while a process with this pid exists (zombies count as gone).
bool process_running(int pid);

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
