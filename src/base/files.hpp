#pragma once
// File-type checks, folders, bounded reads and the running executable's own path.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/fd.hpp"

namespace quillora {

// Follow symbolic links: a link to a file counts as the file.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);

// The absolute path of the running program as the system reports it. Error:
// the system's text.
std::expected<std::filesystem::path, std::string> executable_path();

// Creates a folder with every missing parent (mode 0700 less the umask: the
// data folder is this user's alone). An existing folder is fine and keeps its
// mode. Error: the system error text alone.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// How closed to other users a folder of this user's must be.
enum class Privacy {
    Owned,       // ours; what others may do is not looked at
    Unwritable,  // nobody else may write in it (plant or swap what is there)
    Closed,      // nobody else may enter, list or write (mode & 077 is 0)
    Narrowed,    // Closed: one found open to others is narrowed to 0700
};
enum class Create { No, Folder, WithParents };
struct PrivateDir {
    UniqueFd fd;            // the folder that was checked
    bool narrowed = false;  // Narrowed found it open (worth a line in the log)
};

// A real folder of this user's, made first when asked (mode 0700), checked
// on a descriptor of the folder itself so that a link swapped in between a
// look and the use cannot redirect either. A link in its place (never
// followed), a file, another user's folder, or one more open than `privacy`
// allows is an error naming the path: "{dir} is a link, not a folder",
// "{dir} is not a folder", "{dir} belongs to another user (uid N)",
// "{dir} is open to other users", "{dir} is writable by other users", or
// "{dir}: {system error}".
std::expected<PrivateDir, std::string> open_private_dir(const std::filesystem::path& dir, Privacy privacy,
                                                        Create create = Create::No);

// The whole file, read through a close-on-exec descriptor; errno on failure.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// A file the user or another program may have put there, opened without
// waiting (a FIFO or a device cannot hang us) and only when it is a regular
// file (EINVAL otherwise). `flags` adds the access mode and any of O_CREAT
// (with `mode`), O_APPEND, O_EXCL; the descriptor is close-on-exec and stays
// non-blocking, which a regular file ignores. A final link is not followed
// unless asked (a file only ever read may be a link the user made, e.g. to
// a settings file kept elsewhere). Errors are errno values.
enum class FinalLink { Refuse, Follow };
std::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags,
                                               FinalLink link = FinalLink::Refuse, mode_t mode = 0600);

// A small file opened as open_regular_file does, at most `limit` bytes
// (EFBIG when larger).
std::expected<std::string, int> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                                FinalLink link = FinalLink::Refuse);

// Up to `limit` bytes of an open file from offset 0; EFBIG when it holds more.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);

}  // namespace quillora
