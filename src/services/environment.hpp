#pragma once
// The environment the services inherit: the shell's as it was at start, not
// as the shell's own toolkit has changed it since (a web view setting for
// itself is no concern of the backend's).
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Takes the snapshot. Call first thing in main, before any thread or toolkit.
void remember_start_environment();
// Drops the snapshot: children get the environment as it is now.
void forget_start_environment();

// What turns the current environment back into the remembered one: values to
// set (restored or removed since) and names to remove (added since). Empty
// when nothing was remembered.
struct EnvironmentChanges {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};
EnvironmentChanges changes_since_start();

}  // namespace quillora
