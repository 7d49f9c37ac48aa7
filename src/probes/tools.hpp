#pragma once
// The system tools the shell runs (curl, kill, ps) checked before their
// first use: a tool that cannot be started at all would otherwise only show
// as probes that never answer, reported minutes later with the wrong reason.
#include <expected>
#include <string>
#include <string_view>

namespace quillora {

inline constexpr std::string_view kProbePurpose = "probe the services";
inline constexpr std::string_view kInstancePurpose = "recognise a running copy";

// Success when `name` would start from the search path. Error:
// "{name} not found on the search path (needed to {purpose})", or
// "{name} on the search path is not executable (needed to {purpose})".
std::expected<void, std::string> tool_on_search_path(std::string_view name, std::string_view purpose);

// curl, for the readiness probes.
std::expected<void, std::string> probe_tools_available();
// kill and ps, for the single-instance guard.
std::expected<void, std::string> instance_tools_available();

}  // namespace quillora
