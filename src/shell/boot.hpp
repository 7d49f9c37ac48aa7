#pragma once
// The boot: bring up the local services on a thread of its own, then send the
// main window to the backend's page (or show why not).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "shell/bridge_trust.hpp"
#include "probes/probes.hpp"
#include "services/sidecars.hpp"

namespace quillora::shell {

struct BootOptions {
    ProbeTiming sysaudio = kHttpOkTiming;
    ProbeTiming qdrant = kTcpTiming;
    ProbeTiming backend = kDesktopHealthTiming;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Called on the boot thread once the outcome is shown (tests wait on it);
    // after ready the thread goes on watching the services until exit.
    std::function<void()> on_finished;
    // Called as the boot thread ends (tests wait on it before tearing down).
    std::function<void()> on_thread_end;
};

// How a claim on the data directory came out, when nothing failed.
enum class Claim {
    Owned,    // this copy owns the directory
    GaveWay,  // a live copy owns it and was asked to come forward: this one ends
};

// What became of this copy's claim on the data directory, made before the
// loop builds any window (see claim_data_dir); managed state.
struct InstanceClaim {
    std::expected<Claim, std::string> outcome;
};

// Creates the data directory and runs the single-instance guard on it, asking
// a live owner to come forward. Error: the system error text, or what is
// wrong with instance.pid.
std::expected<Claim, std::string> claim_data_dir(platform::App& app);

// Main thread. Lets later copies reach this one; a failure goes to the desktop log.
void listen_for_reopen(platform::App& app);

// Creates the registry, registers it as managed state and starts the
// detached boot thread. Returns at once.
void start_boot(platform::App& app, BootOptions options);

// The whole sequence, on the calling thread; after ready it watches the
// services and returns once exit has begun.
void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options);

// Raises the soft open-file limit towards min(hard, 10240) and returns the
// log line, or nothing when the limits cannot be read.
std::optional<std::string> raise_open_file_limit();

// The detail of a service that did not come up or ended: the last line of
// its log that is not blank (see last_log_line: a very long one is cut);
// "see logs/{file name}" otherwise.
std::string child_log_detail(const std::filesystem::path& log);

// The resources directory: QUILLORA_DESKTOP_RESOURCES when set and UTF-8,
// else the shell's resource directory (its "resources" subfolder if any).
std::expected<std::filesystem::path, std::string> resources_dir(platform::App& app);

// "http://127.0.0.1:{api}/?v={seconds}", seconds 1 before 1970.
std::string backend_address(std::uint16_t api, std::chrono::system_clock::time_point now);

}  // namespace quillora::shell
