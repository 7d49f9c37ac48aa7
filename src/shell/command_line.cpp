#include "shell/command_line.hpp"

#include <algorithm>

#include "manifest/manifest.hpp"
#include "services/datadir.hpp"

namespace quillora::shell {

std::optional<std::string> command_line_answer(std::span<const std::string_view> args) {
    auto given = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
    const auto& app = manifest::app_manifest();
    const std::string name(app.package_name);
    if (given("--help")) {
        return "Usage: " + name +
               " [--help | --version]\n"
               "\n"
               "Starts Quillora's local services and shows Quillora in a window.\n"
               "Other arguments are ignored.\n"
               "\n"
               "  --help     print this text and exit\n"
               "  --version  print the version and exit\n"
               "\n"
               "Logs: " +
               logs_dir_for_display() +
               "\n"
               "Services are taken from QUILLORA_DESKTOP_RESOURCES when it is set.\n";
    }
    if (given("--version")) return name + " " + std::string(app.version_text) + "\n";
    return std::nullopt;
}

}  // namespace quillora::shell
