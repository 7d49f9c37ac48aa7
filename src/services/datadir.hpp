#pragma once
// The per-user data directory, the desktop log and the child output logs.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/fd.hpp"

namespace quillora {

// "{description} (os error {number})" for an errno value.
std::string system_error_text(int error_number);

// $HOME (or "/tmp" when unset or not UTF-8) joined with
// "Library/Application Support/Quillora". Creates nothing; reads HOME afresh.
std::filesystem::path user_data_dir();

// Creates a folder with every missing parent (mode 0777 less the umask).
// An existing folder is fine. Error: the system error text alone.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// Appends the message and a line feed to logs/desktop.log in the data
// directory. Never fails visibly: a line that cannot be written is lost.
void append_desktop_log(std::string_view message);

// Opens a child output log for appending (created if missing, close-on-exec).
// Errors: the system error alone when the parent folder cannot be made;
// "{path}: {system error}" when the file cannot be opened.
std::expected<UniqueFd, std::string> log_stdio(const std::filesystem::path& path);

// The whole file, read through a close-on-exec descriptor; errno on failure.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace quillora
