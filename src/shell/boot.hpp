#pragma once
// The boot: bring up the local services on a thread of its own, then send the
// main window to the backend's page (or show why not).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/platform.hpp"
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

// What another boot needs ("Try again"), and whether one is on its way;
// managed state.
struct BootControl {
    BootOptions options;
    // From a boot's start until its outcome is shown.
    std::atomic<bool> bringing_up{false};
};

// Creates the registry, registers it as managed state and starts the
// detached boot thread. Returns at once.
void start_boot(platform::App& app, BootOptions options);

// "Try again" on the failure page: the start page comes back, and a new boot
// thread stops what is left of the last boot's children, then boots again in
// this process (the data folder stays claimed). Ignored while a boot is on
// its way. Main thread.
platform::CommandResult try_again(platform::App& app);

// The whole sequence, on the calling thread; after ready it watches the
// services and returns once exit has begun.
void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options);

}  // namespace quillora::shell
