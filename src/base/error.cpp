#include "base/error.hpp"

#include <string.h>

namespace quillora {

namespace {

// strerror_r comes in two flavours (GNU returns a pointer, XSI fills the
// buffer); overloads pick whichever the C library declared.
[[maybe_unused]] const char* strerror_result(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* strerror_result(int, const char* buffer) { return buffer; }

}  // namespace

std::string system_error_text(int error_number) {
    char buffer[256] = {};
    const char* text = strerror_result(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quillora
