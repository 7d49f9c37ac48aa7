#include "shell/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace quillora::shell {

std::optional<std::string> raise_open_file_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    rlim_t target = std::min<rlim_t>(limit.rlim_max, 10240);
    rlim_t soft = limit.rlim_cur;
    if (soft < target) {
        struct rlimit raised {
            target, limit.rlim_max
        };
        (void)::setrlimit(RLIMIT_NOFILE, &raised);
        soft = target;
    }
    return "nofile soft=" + std::to_string(static_cast<unsigned long long>(soft)) +
           " hard=" + std::to_string(static_cast<unsigned long long>(limit.rlim_max));
}

}  // namespace quillora::shell
