#include "shell/log_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "services/logtail.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

std::string child_log_detail(const fs::path& log) {
    std::string fallback = "see logs/" + log.filename().string();
    // Without waiting: a FIFO put in the log's place must not stall the boot.
    auto opened = open_regular_file(log, O_RDONLY, FinalLink::Follow);
    if (!opened) return fallback;
    const UniqueFd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fallback;

    // Only the log's end matters, and a huge last line must cost no more
    // than this window.
    constexpr off_t kWindow = off_t{1024} * 1024;
    const off_t start = std::max<off_t>(0, st.st_size - kWindow);
    std::string window(static_cast<std::size_t>(st.st_size - start), '\0');
    if (::lseek(fd.get(), start, SEEK_SET) != start) return fallback;
    auto got = read_full(fd.get(), window.data(), window.size());
    if (!got) return fallback;
    window.resize(*got);  // fewer when the file shrank meanwhile
    return last_log_line(window, start == 0).value_or(fallback);
}

}  // namespace quillora::shell
