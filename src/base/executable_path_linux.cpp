// Linux: the kernel's link to the running image.
#include <cerrno>
#include <system_error>

#include "base/files.hpp"

namespace quillora {

std::expected<std::filesystem::path, std::string> executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return exe;
}

}  // namespace quillora
