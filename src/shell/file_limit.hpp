#pragma once
// The process's open-file limit.
#include <optional>
#include <string>

namespace quillora::shell {

// Raises the soft open-file limit towards min(hard, 10240) and returns the
// log line, or nothing when the limits cannot be read.
std::optional<std::string> raise_open_file_limit();

}  // namespace quillora::shell
