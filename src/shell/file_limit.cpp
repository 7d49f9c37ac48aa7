/*
 * Raises the process's soft open-file limit and reports the limit for the log.
 */
#include "shell/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace quillora::shell {

void raise_open_file_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // A hard limit of 4096 gives a target of 4096, and an unlimited one gives 10240.
    const rlim_t target = std::min<rlim_t>(limit.rlim_max, 10240);
    // The limit is never lowered. A failing setrlimit is ignored.
    if (limit.rlim_cur >= target) return;
    struct rlimit raised {
        target, limit.rlim_max
    };
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

std::optional<std::string> open_file_limit_line() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return "nofile soft=" + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
           " hard=" + std::to_string(static_cast<unsigned long long>(limit.rlim_max));
}

}  // namespace quillora::shell
