#pragma once
// The boot: bring up the local services on a thread of its own, then send the
// main window to the backend's page (or show why not).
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

// Creates the registry, registers it as managed state and starts the
// detached boot thread. Returns at once.
void start_boot(platform::App& app, BootOptions options);

// The whole sequence, on the calling thread; after ready it watches the
// services and returns once exit has begun.
void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options);

}  // namespace quillora::shell
