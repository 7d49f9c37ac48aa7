#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file_at(const std::filesystem::path& path) {
    return is_regular_file_at(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace quillora
