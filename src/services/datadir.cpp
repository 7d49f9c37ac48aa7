#include "services/datadir.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/identity.hpp"
#include "base/text.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace quillora {

namespace {

// Where each platform keeps per-user application data, below HOME; on Linux
// XDG_DATA_HOME, when absolute, replaces HOME/.local/share.
#if defined(__APPLE__)
constexpr const char* kDataParent = "Library/Application Support/";
constexpr const char* kXdgDataHome = nullptr;
#else
constexpr const char* kDataParent = ".local/share/";
constexpr const char* kXdgDataHome = "XDG_DATA_HOME";
#endif
constexpr std::string_view kAppFolder = kDataFolderName;

// A log is appended to, never written through a link, and must be a
// regular file (a FIFO would stall whoever writes to it). errno on failure.
UniqueFd open_log_file(const std::filesystem::path& path, int extra_flags = 0) {
    auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | extra_flags);
    if (!fd) {
        errno = fd.error();
        return {};
    }
    return std::move(*fd);
}

// What stands where a log should be and is no regular file (a link, a FIFO,
// a folder, a device) is moved aside to "{name}.invalid-N", the first N
// free, and a fresh log made in its place. The new name, or nothing when
// nothing was moved (a regular file is there, or nothing is).
std::optional<std::filesystem::path> move_aside_unless_regular(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path aside = path;
        aside += ".invalid-" + std::to_string(n);
        struct stat taken;
        if (::lstat(aside.c_str(), &taken) == 0) continue;
        if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
        return std::nullopt;
    }
    return std::nullopt;
}

// The log at `path` for appending: through what stands there when it is a
// regular file, else moved aside first; the line saying so, when it was.
UniqueFd open_log_moving_aside(const std::filesystem::path& path, std::optional<std::string>& moved) {
    UniqueFd fd = open_log_file(path);
    if (fd) return fd;
    const int error = errno;
    auto aside = move_aside_unless_regular(path);
    if (!aside) {
        errno = error;
        return fd;
    }
    moved = path.filename().string() + " was not a regular file: moved aside to " + aside->filename().string();
    // A fresh file only: anything planted meanwhile is refused, not used.
    return open_log_file(path, O_EXCL);
}

}  // namespace

std::filesystem::path fallback_data_dir() {
    std::string base = "/tmp";
    if (const char* tmp = ::getenv("TMPDIR"); tmp && tmp[0] == '/' && is_valid_utf8(tmp)) base = tmp;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base != "/") base += '/';
    return base + "quillora-" + std::to_string(static_cast<unsigned long long>(::geteuid()));
}

std::filesystem::path user_data_dir() {
    if (kXdgDataHome) {
        const char* xdg = ::getenv(kXdgDataHome);
        if (xdg && xdg[0] == '/' && is_valid_utf8(xdg)) return std::filesystem::path(xdg) / kAppFolder;
    }
    const char* home = ::getenv("HOME");
    if (!home || !is_valid_utf8(home)) return fallback_data_dir();
    std::string base = home;
    if (base.empty()) return std::filesystem::path(kDataParent) / kAppFolder;
    if (base.back() != '/') base += '/';
    return std::filesystem::path(base + kDataParent) / kAppFolder;
}

namespace {

bool is_fallback(const std::filesystem::path& dir) { return dir == fallback_data_dir(); }

}  // namespace

std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir) {
    if (!is_fallback(dir)) {
        if (auto made = make_dirs(dir); !made) return std::unexpected(dir.string() + ": " + made.error());
        return {};
    }
    // Made only where nothing is: what another user may have put there first
    // (or a link swapped in) is judged, never adopted.
    if (auto made = open_private_dir(dir, Privacy::Closed, Create::Folder); !made)
        return std::unexpected("data folder " + made.error());
    return {};
}

std::string logs_dir_for_display() {
    std::string logs = (user_data_dir() / "logs/").string();
    const char* home = ::getenv("HOME");
    if (!home || !is_valid_utf8(home)) return logs;
    std::string_view prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty() || prefix == "/") return logs;
    if (logs.starts_with(prefix) && logs.size() > prefix.size() && logs[prefix.size()] == '/') {
        // Appended rather than "~" + substr: GCC 12's -O3 reads that as an
        // overlapping copy (-Wrestrict) that cannot happen.
        std::string shown = "~";
        shown.append(logs, prefix.size());
        return shown;
    }
    return logs;
}

void append_desktop_log(std::string_view message) {
    const std::filesystem::path data = user_data_dir();
    if (is_fallback(data) && !make_data_dir(data)) return;
    const std::filesystem::path path = data / "logs" / "desktop.log";
    (void)make_dirs(path.parent_path());
    std::optional<std::string> moved;
    UniqueFd fd = open_log_moving_aside(path, moved);
    if (!fd) return;
    if (moved) {
        moved->push_back('\n');
        (void)write_all(fd.get(), *moved);
    }
    // One write per line keeps concurrent writers from splitting a message
    // from its line feed in the common case.
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    (void)write_all(fd.get(), line);
}

std::expected<UniqueFd, std::string> log_stdio(const std::filesystem::path& path) {
    if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
        if (auto made = make_dirs(parent); !made) return std::unexpected(parent.string() + ": " + made.error());
    }
    std::optional<std::string> moved;
    UniqueFd fd = open_log_moving_aside(path, moved);
    if (!fd) return std::unexpected(path.string() + ": " + system_error_text(errno));
    if (moved) append_desktop_log(*moved);
    return fd;
}

namespace {

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::vector<std::string> rotate_large_logs(const std::filesystem::path& logs_dir, std::uint64_t above) {
    std::vector<std::string> lines;
    std::error_code ec;
    std::filesystem::directory_iterator it(logs_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.ends_with(".log")) continue;
        // Sizes only: opening a FIFO someone left here could hang the start.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<std::uint64_t>(st.st_size) <= above) continue;
        std::filesystem::path previous = path;
        previous += ".1";
        if (::rename(path.c_str(), previous.c_str()) == 0)
            lines.push_back(name + " had grown to " + mib(static_cast<std::uint64_t>(st.st_size)) + ": moved to " +
                            previous.filename().string() + ", a fresh one begins");
        else
            lines.push_back(name + " had grown to " + mib(static_cast<std::uint64_t>(st.st_size)) +
                            " and could not be moved to " + previous.filename().string() + ": " +
                            system_error_text(errno));
    }
    return lines;
}

std::expected<UniqueFd, std::string> open_log_for_cutting(const std::filesystem::path& path, int log_fd) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(path.string() + ": " + system_error_text(errno));
    struct stat mine, theirs;
    if (::fstat(fd.get(), &mine) != 0 || ::fstat(log_fd, &theirs) != 0)
        return std::unexpected(path.string() + ": " + system_error_text(errno));
    // Replaced between the two opens: cutting this one would bound nothing.
    if (!S_ISREG(mine.st_mode) || mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
        return std::unexpected(path.string() + ": no longer the file the service writes to");
    return fd;
}

std::expected<std::uint64_t, std::string> cut_back_log(int fd, std::uint64_t above, std::uint64_t keep) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size <= above || keep >= size) return 0;
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    std::string buffer(kChunk, '\0');
    std::uint64_t from = size - keep;
    // A line cut in half at the top would read as garbage.
    const ssize_t head = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(from));
    if (head < 0) return std::unexpected(system_error_text(errno));
    if (const auto nl = std::string_view(buffer.data(), static_cast<std::size_t>(head)).find('\n');
        nl != std::string_view::npos)
        from += nl + 1;
    // The service goes on writing at the old end meanwhile: what it added is
    // moved along too, a few passes at most, so only what lands between the
    // last pass and the truncation is lost.
    std::uint64_t read_at = from, write_at = 0, end = size;
    for (int pass = 0; pass < 4; ++pass) {
        while (read_at < end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - read_at));
            const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(read_at));
            if (got < 0) return std::unexpected(system_error_text(errno));
            if (got == 0) break;
            std::size_t put = 0;
            while (put < static_cast<std::size_t>(got)) {
                const ssize_t n = ::pwrite(fd, buffer.data() + put, static_cast<std::size_t>(got) - put,
                                           static_cast<off_t>(write_at + put));
                if (n < 0) return std::unexpected(system_error_text(errno));
                put += static_cast<std::size_t>(n);
            }
            read_at += static_cast<std::uint64_t>(got);
            write_at += static_cast<std::uint64_t>(got);
        }
        if (::fstat(fd, &st) != 0) return std::unexpected(system_error_text(errno));
        if (static_cast<std::uint64_t>(st.st_size) <= end) break;
        end = static_cast<std::uint64_t>(st.st_size);
    }
    if (::ftruncate(fd, static_cast<off_t>(write_at)) != 0) return std::unexpected(system_error_text(errno));
    return read_at - write_at;
}

}  // namespace quillora
