// The shell's own work during a boot, without the waiting: choosing the four
// ports, writing the vector store's configuration and starting the three
// services. And the delay between the backend first answering and the probe
// noticing it, which bounds when the navigation script can be sent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/loopback_http_server.hpp"
#include "probes/ports.hpp"
#include "probes/probes.hpp"
#include "services/launchers.hpp"
#include "services/sidecars.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillora;

const fs::path kResources = QUILLORA_BENCH_RESOURCES;
const fs::path kWatchdog = QUILLORA_BENCH_WATCHDOG;

// Argument 1: with the watchdog, started before the first service and told
// each child's id, as the shell does; 0: without it.
void BM_BootOwnWork(benchmark::State& state) {
    char dir_template[] = "/tmp/quillora-bench-XXXXXX";
    const fs::path data = ::mkdtemp(dir_template);
    const bool with_watchdog = state.range(0) != 0;
    // The stand-ins exit at once: only the shell's side of each start is timed.
    ::setenv("QUILLORA_STANDIN", "backend:exit,qdrant:exit,sysaudio:exit", 1);
    for (auto _ : state) {
        auto sidecars = with_watchdog ? std::make_unique<Sidecars>(kWatchdog) : std::make_unique<Sidecars>();
        auto api = pick_port(kApiPorts);
        auto http = pick_port(kQdrantHttpPorts);
        auto grpc = pick_port(kQdrantGrpcPorts);
        auto audio = pick_port(kSysaudioPorts);
        if (!api || !http || !grpc || !audio) {
            state.SkipWithError("no port");
            break;
        }
        auto s = sidecars->start([&] { return start_sysaudio(kResources / "quillora-sysaudio", *audio, data); });
        auto q = sidecars->start([&] { return start_qdrant(kResources / "qdrant", data, *http, *grpc); });
        auto b = sidecars->start([&] {
            return start_python(kResources / "python/bin/python3", kResources / "app", data, *api, *http,
                                kResources / "ffmpeg", std::nullopt);
        });
        if (!s || !q || !b) {
            state.SkipWithError("start failed");
            break;
        }
        state.PauseTiming();
        sidecars->kill_all();
        sidecars.reset();  // the watchdog, if any, exits and is reaped here
        state.ResumeTiming();
    }
    ::unsetenv("QUILLORA_STANDIN");
    fs::remove_all(data);
}
BENCHMARK(BM_BootOwnWork)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

// From the moment the backend can first answer to wait_desktop_health returning.
void BM_HealthToReady(benchmark::State& state) {
    for (auto _ : state) {
        test::LoopbackHttpServer server;
        const std::string url = server.url("/health");
        server.set("/health", {503, "", {}, ""});
        std::chrono::steady_clock::time_point answered;
        // Let the probe fail a few times first, at a random phase of its pause.
        std::thread flip([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + std::rand() % 250));
            answered = std::chrono::steady_clock::now();
            server.set("/health", {200, R"({"desktop":true})", {}, ""});
        });
        bool ok = wait_desktop_health(url);
        auto done = std::chrono::steady_clock::now();
        flip.join();
        if (!ok) {
            state.SkipWithError("probe failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(done - answered).count());
    }
}
BENCHMARK(BM_HealthToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
