#pragma once
// File-type checks and the running executable's own path.
#include <expected>
#include <filesystem>
#include <string>

namespace quillora {

// Follow symbolic links: a link to a file counts as the file.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);
bool is_executable_file_at(const std::filesystem::path& path);

// The absolute path of the running program as the system reports it. Error:
// the system's text.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace quillora
