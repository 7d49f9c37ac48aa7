#include "probes/tools.hpp"

#include <cerrno>

#include "base/process.hpp"

namespace quillora {

std::expected<void, std::string> tool_on_search_path(std::string_view name, std::string_view purpose) {
    auto found = find_on_search_path(std::string(name));
    if (found) return {};
    const std::string why =
        found.error() == EACCES ? " on the search path is not executable" : " not found on the search path";
    return std::unexpected(std::string(name) + why + " (needed to " + std::string(purpose) + ")");
}

std::expected<void, std::string> probe_tools_available() { return tool_on_search_path("curl", kProbePurpose); }

std::expected<void, std::string> instance_tools_available() {
    for (std::string_view tool : {"kill", "ps"})
        if (auto ok = tool_on_search_path(tool, kInstancePurpose); !ok) return ok;
    return {};
}

}  // namespace quillora
