#pragma once
// The one way a system error number becomes text in this program.
#include <string>

namespace quillora {

// "{description} (os error {number})" for an errno value.
std::string system_error_text(int error_number);

}  // namespace quillora
