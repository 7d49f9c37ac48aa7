#pragma once
// The per-user data directory, the desktop log and the child output logs.
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace quillora
