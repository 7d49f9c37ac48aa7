#include "services/environment.hpp"

#include <map>
#include <optional>
#include <string_view>

extern char** environ;

namespace quillora {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Written once by main before any other thread exists, only read after.
std::optional<Variables>& remembered() {
    static std::optional<Variables> variables;
    return variables;
}

Variables current() {
    Variables variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        // The first of duplicate names is the one getenv sees.
        variables.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return variables;
}

}  // namespace

void remember_start_environment() { remembered() = current(); }

void forget_start_environment() { remembered().reset(); }

EnvironmentChanges changes_since_start() {
    EnvironmentChanges changes;
    const auto& start = remembered();
    if (!start) return changes;
    const Variables now = current();
    for (const auto& [name, value] : *start) {
        auto it = now.find(name);
        if (it == now.end() || it->second != value) changes.set.emplace_back(name, value);
    }
    for (const auto& [name, value] : now)
        if (!start->contains(name)) changes.unset.push_back(name);
    return changes;
}

}  // namespace quillora
