#include "probes/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace quillora {

bool pid_alive(std::uint32_t pid) {
    // kill reads 0 as "my process group" and values past INT_MAX wrap to
    // negative group ids (4294967295 is -1, "every process"): it would say
    // yes for ids no process can have.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    auto run = run_tool("kill", {"-0", std::to_string(pid)}, {.input = ToolStdin::Inherit, .output = ToolOutput::Null});
    return run && run->exited && run->status == 0;
}

bool pid_is_our_app(std::uint32_t pid) {
    auto run = run_tool("ps", {"-p", std::to_string(pid), "-o", "command="});
    if (!run || !run->exited || run->status != 0) return false;
    // In any letter case: the names are compared as lower-case code points.
    auto lowered = [](std::string_view text) {
        std::u32string out = decode_utf8_lenient(text);
        for (char32_t& c : out)
            if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        return out;
    };
    std::u32string command = lowered(run->out);
    return command.find(lowered(kPackageName)) != std::u32string::npos ||
           command.find(lowered(kAppBundleName)) != std::u32string::npos;
}

namespace {

constexpr std::size_t kInstanceFileLimit = 4096;

struct InstanceFile {
    UniqueFd fd;
    bool readable = false;
    int write_error = 0;  // why it could not be opened for writing, 0 when it could
};

// Opens instance.pid once for the whole check-and-write. A file we may only
// write is treated as holding no id; one we may only read can still name a
// live owner, and otherwise fails with the error the write would have met.
std::expected<InstanceFile, int> open_instance_file(const std::filesystem::path& path) {
    InstanceFile file;
    // Never through a link, never waiting on a FIFO.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    file.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    if (file.fd) {
        file.readable = true;
        return file;
    }
    file.write_error = errno;
    if (file.write_error == EACCES) {
        file.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | kFlags, 0600));
        if (file.fd) {
            file.write_error = 0;
            return file;
        }
    }
    file.fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
    if (!file.fd) return std::unexpected(file.write_error);
    file.readable = true;
    return file;
}

enum class Lock { Taken, Held, Unsupported };

// A copy of ours holds the lock only for its own check-and-write, so a lock
// still held after the patience is somebody else's (another user's process
// while the folder was open to others, a stuck tool): waiting on it without
// a limit would hang the launch with no window and no log line.
Lock lock_exclusive(int fd, std::chrono::milliseconds patience) {
    const Deadline give_up(patience);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
        if (errno == EINTR) continue;
        // A file system without locks (ENOLCK) leaves us where an unguarded
        // check would be, which is still better than refusing to start.
        if (errno != EWOULDBLOCK) return Lock::Unsupported;
        if (give_up.expired()) return Lock::Held;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

bool names_live_copy(int fd) {
    auto bytes = read_at_most(fd, kInstanceFileLimit);
    if (!bytes) return false;
    auto pid = parse_instance_pid(*bytes);
    return pid && pid_alive(*pid) && *pid != static_cast<std::uint32_t>(::getpid()) && pid_is_our_app(*pid);
}

// "{pid} quitting" of a live copy of ours.
bool names_quitting_copy(int fd) {
    auto bytes = read_at_most(fd, kInstanceFileLimit);
    if (!bytes) return false;
    std::string_view text = *bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.ends_with(kQuittingMark)) return false;
    auto pid = parse_instance_pid(text.substr(0, text.size() - kQuittingMark.size()));
    return pid && pid_alive(*pid) && *pid != static_cast<std::uint32_t>(::getpid()) && pid_is_our_app(*pid);
}

std::expected<void, std::string> write_text(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return std::unexpected(system_error_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error_text(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_own_pid(int fd) {
    return write_text(fd, std::to_string(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace

std::optional<UniqueFd> mark_quitting(const std::filesystem::path& data_dir, std::chrono::milliseconds patience) {
    auto file = open_instance_file(data_dir / "instance.pid");
    if (!file || !file->readable || file->write_error != 0) return std::nullopt;
    if (lock_exclusive(file->fd.get(), patience) != Lock::Taken) return std::nullopt;
    auto bytes = read_at_most(file->fd.get(), kInstanceFileLimit);
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    if (!bytes || parse_instance_pid(*bytes) != self) return std::nullopt;
    if (!write_text(file->fd.get(), std::to_string(self) + std::string(kQuittingMark))) return std::nullopt;
    return std::move(file->fd);
}

std::expected<void, std::string> single_instance_guard(const std::filesystem::path& data_dir,
                                                       const std::function<void()>& ask_forward,
                                                       std::chrono::milliseconds lock_patience,
                                                       std::chrono::milliseconds quit_patience) {
    const std::filesystem::path path = data_dir / "instance.pid";
    auto file = open_instance_file(path);
    if (!file && file.error() == ELOOP) return std::unexpected(path.string() + " is a symbolic link");
    // Every error names the file it is about.
    auto failed = [&path](int error) { return std::unexpected(path.string() + ": " + system_error_text(error)); };
    if (!file) return failed(file.error());
    struct stat st;
    if (::fstat(file->fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) {
        if (file->write_error != 0) return failed(file->write_error);
        return std::unexpected(path.string() + " is not a regular file");
    }

    // Two copies started together must not both see "no live owner": the
    // lock spans the read, the checks and the write. It dies with the
    // descriptor, which no child inherits (close-on-exec).
    Lock lock = lock_exclusive(file->fd.get(), lock_patience);
    // A copy that is quitting holds the lock until it has gone: wait for it.
    if (lock == Lock::Held && file->readable && names_quitting_copy(file->fd.get()))
        lock = lock_exclusive(file->fd.get(), quit_patience);
    // An id is a few digits; a larger file holds none.
    const bool live_owner = file->readable && names_live_copy(file->fd.get());
    if (lock == Lock::Held && !live_owner) return std::unexpected(path.string() + " is locked by another process");

    if (live_owner) {
        file->fd.reset();  // release the lock before waiting on the other copy
        ask_forward();
        return std::unexpected(std::string(kAlreadyRunning));
    }
    if (file->write_error != 0) return failed(file->write_error);
    if (auto written = write_own_pid(file->fd.get()); !written)
        return std::unexpected(path.string() + ": " + written.error());
    return {};
}

}  // namespace quillora
