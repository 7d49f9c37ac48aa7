#pragma once
// The process's open-file limit.
#include <optional>
#include <string>

namespace quillora::shell {

// Raises the soft open-file limit towards min(hard, 10240). Once, in main,
// before any toolkit starts: GLib gives up under a small limit.
void raise_open_file_limit();

// The limit as it stands, for the log: "nofile soft=S hard=H", or nothing
// when it cannot be read.
std::optional<std::string> open_file_limit_line();

}  // namespace quillora::shell
