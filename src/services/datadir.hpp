#pragma once
// The per-user data directory, the desktop log and the child output logs.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace quillora {

// "{description} (os error {number})" for an errno value.
std::string system_error_text(int error_number);

// The per-user data directory. On Linux: $XDG_DATA_HOME/Quillora when
// XDG_DATA_HOME is an absolute UTF-8 path, else $HOME joined with
// ".local/share/Quillora"; on macOS: $HOME joined with
// "Library/Application Support/Quillora". HOME unset or not UTF-8 gives
// fallback_data_dir(). Creates nothing; reads the environment afresh.
std::filesystem::path user_data_dir();

// "{TMPDIR or /tmp}/quillora-{uid}" (TMPDIR when absolute and UTF-8). The
// temporary folder is shared by every user, so only a folder of this user
// that nobody else may write counts (see make_data_dir).
std::filesystem::path fallback_data_dir();

// Creates the data directory. The fallback folder is made 0700 and then must
// be a real folder (not a link) owned by this user and writable by nobody
// else; otherwise the error names it.
std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir);

// The logs folder of the data directory as a person would type it, with a
// trailing slash: "~/..." when it lies under HOME, the full path otherwise.
std::string logs_dir_for_display();

// Creates a folder with every missing parent (mode 0700 less the umask: the
// data folder is this user's alone). An existing folder is fine and keeps its
// mode. Error: the system error text alone.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// Appends the message and a line feed to logs/desktop.log in the data
// directory. Never fails visibly: a line that cannot be written is lost.
void append_desktop_log(std::string_view message);

// Opens a child output log for appending (created if missing with mode 0600, close-on-exec;
// never through a link, regular files only: EINVAL otherwise).
// Errors: the system error alone when the parent folder cannot be made;
// "{path}: {system error}" when the file cannot be opened.
std::expected<UniqueFd, std::string> log_stdio(const std::filesystem::path& path);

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
