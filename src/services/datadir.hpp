#pragma once
// The per-user data directory, the desktop log and the child output logs.
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace quillora {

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

// Creates the data directory; an error names it. The fallback folder is made
// 0700 when absent and then must be a real folder (not a link) owned by this
// user that nobody else may enter (0700); otherwise the error names it.
std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir);

// The logs folder of the data directory as a person would type it, with a
// trailing slash: "~/..." when it lies under HOME, the full path otherwise.
std::string logs_dir_for_display();

// Appends the message and a line feed to logs/desktop.log in the data
// directory. Never fails visibly: a line that cannot be written is lost.
// Something that is no regular file in the log's place (a link, a FIFO, a
// folder) is moved aside to "desktop.log.invalid-N" and the fresh log says so.
void append_desktop_log(std::string_view message);

// Opens a child output log for appending (created if missing with mode 0600,
// close-on-exec; never through a link). Something that is no regular file in
// its place (a link, a FIFO, a folder) is moved aside to "{name}.invalid-N",
// a fresh log made, and the desktop log says so.
// Errors: "{folder}: {system error}" when the parent folder cannot be made;
// "{path}: {system error}" when the file cannot be opened.
std::expected<UniqueFd, std::string> log_stdio(const std::filesystem::path& path);

// Logs are bounded: a run starts each log afresh once it has passed
// kLogRotateAbove (the earlier one kept as "{name}.1"), and a service log
// that passes kLogCutBackAbove while the service writes to it is cut back
// to about its last kLogKeepAfterCut bytes.
inline constexpr std::uint64_t kLogRotateAbove = 16ULL << 20;
inline constexpr std::uint64_t kLogCutBackAbove = 64ULL << 20;
inline constexpr std::uint64_t kLogKeepAfterCut = 4ULL << 20;

// Every regular file "*.log" in `logs_dir` larger than `above` is renamed
// to "{name}.1", replacing an earlier one. Only sizes are looked at (lstat):
// a FIFO, a folder or a link there is left to log_stdio. One line per log
// moved or not movable, for the desktop log; none when there was nothing
// to do. Only the copy that owns the data directory may call it.
std::vector<std::string> rotate_large_logs(const std::filesystem::path& logs_dir,
                                           std::uint64_t above = kLogRotateAbove);

// A read-write descriptor on the file `log_fd` (from log_stdio) appends
// to, opened by `path` and checked to be that same file; for cut_back_log.
// Error: "{path}: {why}".
std::expected<UniqueFd, std::string> open_log_for_cutting(const std::filesystem::path& path, int log_fd);

// When the file behind `fd` (from open_log_for_cutting) is larger than
// `above`, moves its last `keep` bytes, from the first line start among
// them, to its start and truncates it there. Writers through O_APPEND
// descriptors go on at the new end; what they write during the cut itself
// may be lost. The bytes dropped (0 when it was small enough), or the
// system error text.
std::expected<std::uint64_t, std::string> cut_back_log(int fd, std::uint64_t above = kLogCutBackAbove,
                                                       std::uint64_t keep = kLogKeepAfterCut);

}  // namespace quillora
