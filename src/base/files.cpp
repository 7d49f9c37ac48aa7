#include "base/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quillora {

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Returns 0 or the errno of the first folder that could not be made.
// The deepest folder is tried first, so an existing tree costs one call.
int make_dirs_errno(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    // Only this user reads what the shell and its services keep (logs, the
    // vector store's storage). A folder that already exists keeps its mode.
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        std::filesystem::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            if (int parent_err = make_dirs_errno(parent)) return parent_err;
            if (::mkdir(dir.c_str(), 0700) == 0) return 0;
            err = errno;
        }
    }
    // Another thread or process may have made it meanwhile, or it existed.
    if (is_directory_at(dir)) return 0;
    return err;
}

}  // namespace

std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    if (int err = make_dirs_errno(dir)) return std::unexpected(system_error_text(err));
    return {};
}

namespace {

#ifdef O_PATH
// Enough to check the folder and to name it; needs no read permission.
constexpr int kLookOnly = O_PATH;
#else
constexpr int kLookOnly = O_RDONLY;
#endif

}  // namespace

std::expected<PrivateDir, std::string> open_private_dir(const std::filesystem::path& dir, Privacy privacy,
                                                        Create create) {
    const auto failed = [&dir](int error) { return std::unexpected(dir.string() + ": " + system_error_text(error)); };
    if (create == Create::WithParents) {
        if (auto made = make_dirs(dir); !made) return std::unexpected(dir.string() + ": " + made.error());
    } else if (create == Create::Folder && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failed(errno);
    }
    // Narrowing changes the mode through the descriptor, which needs a real open.
    const int access = privacy == Privacy::Narrowed ? O_RDONLY : kLookOnly;
    PrivateDir out{UniqueFd(::open(dir.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    if (!out.fd) {
        const int error = errno;
        struct stat st {};
        // A refused final link is ELOOP on some systems, ENOTDIR (from
        // O_DIRECTORY) on others.
        if (error != ELOOP && error != ENOTDIR) return failed(error);
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(dir.string() + " is a link, not a folder");
        return std::unexpected(dir.string() + " is not a folder");
    }
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) return failed(errno);
    if (st.st_uid != ::geteuid())
        return std::unexpected(dir.string() + " belongs to another user (uid " +
                               std::to_string(static_cast<unsigned long long>(st.st_uid)) + ")");
    switch (privacy) {
        case Privacy::Owned: break;
        case Privacy::Unwritable:
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return std::unexpected(dir.string() + " is writable by other users");
            break;
        case Privacy::Closed:
            if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
            break;
        case Privacy::Narrowed:
            if ((st.st_mode & 077) == 0) break;
            if (::fchmod(out.fd.get(), 0700) != 0) return failed(errno);
            out.narrowed = true;
            break;
    }
    return out;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    auto read = read_to_end(fd.get(), std::string::npos);
    if (!read) return std::unexpected(read.error());
    return std::move(read->bytes);
}

std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags, FinalLink link,
                                               mode_t mode) {
    const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | no_follow | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return fd;
}

std::expected<std::string, int> read_small_file(const std::filesystem::path& path, std::size_t limit, FinalLink link) {
    auto fd = open_regular_file(path, O_RDONLY, link);
    if (!fd) return std::unexpected(fd.error());
    return read_at_most(fd->get(), limit);
}

}  // namespace quillora
