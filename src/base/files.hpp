#pragma once
// File-type checks, folders, bounded reads and the running executable's own path.
#include <expected>
#include <filesystem>
#include <cstddef>
#include <string>

namespace quillora {

// Follow symbolic links: a link to a file counts as the file.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);
bool is_executable_file_at(const std::filesystem::path& path);

// The absolute path of the running program as the system reports it. Error:
// the system's text.
std::expected<std::filesystem::path, std::string> executable_path();

// Creates a folder with every missing parent (mode 0700 less the umask: the
// data folder is this user's alone). An existing folder is fine and keeps its
// mode. Error: the system error text alone.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// make_dirs, and then the folder itself is this user's alone even when it
// existed: one open to others is narrowed to 0700, and true says so (worth a
// line in the log). A link (not followed) or a file in its place, or another
// user's folder, is an error naming the path.
std::expected<bool, std::string> make_private_dir(const std::filesystem::path& dir);

// The whole file, read through a close-on-exec descriptor; errno on failure.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// A small file the user or another program may have put there: opened
// without waiting (a FIFO cannot hang us), regular files only (EINVAL
// otherwise), at most `limit` bytes (EFBIG when larger). A final link is not
// followed unless asked (a file only ever read may be a link the user made,
// e.g. to a settings file kept elsewhere). Errors are errno values.
enum class FinalLink { Refuse, Follow };
std::expected<std::string, int> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                                FinalLink link = FinalLink::Refuse);

// Up to `limit` bytes of an open file from offset 0; EFBIG when it holds more.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);

}  // namespace quillora
