#pragma once
// What a service's own log says about why it did not come up or ended.
#include <filesystem>
#include <string>

namespace quillora::shell {

// The detail of a service that did not come up or ended: the last line of
// its log that is not blank (see last_log_line: a very long one is cut);
// "see logs/{file name}" otherwise.
std::string child_log_detail(const std::filesystem::path& log);

}  // namespace quillora::shell
