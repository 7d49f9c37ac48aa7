#pragma once
// The two questions the program answers without starting: --help and
// --version. Everything else on the command line is left alone, because
// desktops and Finder pass arguments of their own.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora::shell {

// The text to print on standard output before leaving with status 0, when
// the arguments (without the program name) ask for help or the version;
// nothing otherwise. --help wins over --version. Reads the environment only
// to name the logs folder; creates nothing.
std::optional<std::string> command_line_answer(std::span<const std::string_view> args);

}  // namespace quillora::shell
