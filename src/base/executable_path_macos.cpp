// macOS: dyld's record of the path the program was started from, made
// absolute and free of symbolic links.
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/files.hpp"

namespace quillora {

std::expected<std::filesystem::path, std::string> executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::unexpected(std::string("unknown path to the running executable"));
    buffer.resize(std::strlen(buffer.c_str()));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(buffer, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return canonical;
}

}  // namespace quillora
