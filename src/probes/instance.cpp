#include "probes/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "services/text.hpp"
#include "services/datadir.hpp"
#include "services/fd.hpp"
#include "services/process.hpp"

namespace quillora {

std::optional<std::uint32_t> parse_instance_pid(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    const std::u32string text = decode_utf8_lenient(bytes);
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_unicode_white_space(text[begin])) ++begin;
    while (end > begin && is_unicode_white_space(text[end - 1])) --end;
    if (begin < end && text[begin] == U'+') ++begin;
    if (begin == end) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = text[i];
        if (c < U'0' || c > U'9') return std::nullopt;
        value = value * 10 + (c - U'0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool pid_alive(std::uint32_t pid) {
    // kill reads 0 as "my process group" and values past INT_MAX wrap to
    // negative group ids (4294967295 is -1, "every process"): it would say
    // yes for ids no process can have.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    auto run = run_tool("kill", {"-0", std::to_string(pid)}, ToolStdin::Inherit, ToolOutput::Null);
    return run && run->exited && run->status == 0;
}

bool pid_is_our_app(std::uint32_t pid) {
    auto run = run_tool("ps", {"-p", std::to_string(pid), "-o", "command="}, ToolStdin::Null, ToolOutput::Capture);
    if (!run || !run->exited || run->status != 0) return false;
    std::u32string command = decode_utf8_lenient(run->out);
    for (char32_t& c : command)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return command.find(U"quillora-desktop") != std::u32string::npos ||
           command.find(U"quillora.app") != std::u32string::npos;
}

namespace {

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
    file.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (file.fd) {
        file.readable = true;
        return file;
    }
    file.write_error = errno;
    if (file.write_error == EACCES) {
        file.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (file.fd) {
            file.write_error = 0;
            return file;
        }
    }
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.fd) return std::unexpected(file.write_error);
    file.readable = true;
    return file;
}

std::optional<std::string> read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// A file system without locks (ENOLCK) leaves us where an unguarded check
// would be, which is still better than refusing to start.
void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

std::expected<void, std::string> write_own_pid(int fd) {
    const std::string digits = std::to_string(static_cast<std::uint32_t>(::getpid()));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(system_error_text(errno));
    std::size_t done = 0;
    while (done < digits.size()) {
        const ssize_t n = ::pwrite(fd, digits.data() + done, digits.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error_text(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> single_instance_guard(const std::filesystem::path& data_dir,
                                                       const std::function<void()>& ask_forward) {
    auto file = open_instance_file(data_dir / "instance.pid");
    if (!file) return std::unexpected(system_error_text(file.error()));

    // Two copies started together must not both see "no live owner": the
    // lock spans the read, the checks and the write. It dies with the
    // descriptor, which no child inherits (close-on-exec).
    lock_exclusive(file->fd.get());

    bool live_owner = false;
    if (file->readable) {
        if (auto bytes = read_all(file->fd.get())) {
            if (auto pid = parse_instance_pid(*bytes)) {
                live_owner = pid_alive(*pid) && *pid != static_cast<std::uint32_t>(::getpid()) &&
                             pid_is_our_app(*pid);
            }
        }
    }

    if (live_owner) {
        file->fd.reset();  // release the lock before waiting on the other copy
        ask_forward();
        return std::unexpected(std::string(kAlreadyRunning));
    }
    if (file->write_error != 0) return std::unexpected(system_error_text(file->write_error));
    return write_own_pid(file->fd.get());
}

}  // namespace quillora
