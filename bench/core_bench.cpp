// Costs of the operations on the boot and exit paths: choosing a port, one
// readiness attempt with curl, and stopping three children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "probes/ports.hpp"
#include "probes/probes.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "services/sidecars.hpp"

namespace {

using quillora::UniqueFd;
using Clock = std::chrono::steady_clock;

// Opens a loopback listener that is non-blocking, so the drain loop in BM_PickPortAllBusy stops
// when a queue is empty instead of waiting, and whose backlog of 128 leaves room for the connects
// made between drains.
UniqueFd loopback_listener(std::uint16_t port) {
    return quillora::test::listen_tcp(port, {.nonblocking = true, .backlog = 128});
}

using quillora::test::free_ports;

// Elapsed time in seconds as a double, the unit SetIterationTime expects.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Nearest-rank 95th percentile: with 200 samples the rank is ceil(190) = 190, so it returns
// sorted[189]; with one sample the rank is clamped up to 1 and it returns that sample.
double p95(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Times pick_port when all five candidates are free; the first candidate must come back, since the
// list is taken in order of preference.
void BM_PickPortFreePreferred(benchmark::State& state) {
    const auto ports = free_ports(5);
    for (auto _ : state) {
        auto picked = quillora::pick_port(ports);
        if (!picked || *picked != ports[0]) state.SkipWithError("first candidate was not free");
        benchmark::DoNotOptimize(picked);
    }
}
BENCHMARK(BM_PickPortFreePreferred)->Unit(benchmark::kMicrosecond);

// Times pick_port when every candidate has a listener on it; the benchmark still counts an empty
// result as an error.
void BM_PickPortAllBusy(benchmark::State& state) {
    const auto ports = free_ports(5);
    std::vector<UniqueFd> busy;
    for (auto p : ports) busy.push_back(loopback_listener(p));
    for (auto _ : state) {
        const auto start = Clock::now();
        auto picked = quillora::pick_port(ports);
        // Time is taken before the drain below, so only pick_port is counted.
        state.SetIterationTime(seconds_since(start));
        if (!picked) state.SkipWithError("no port");
        // Keep the accept queues short, or later connects would wait for room.
        for (auto& l : busy)
            while (quillora::accept_connection(l.get())) {
            }
    }
}
BENCHMARK(BM_PickPortAllBusy)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// Times one curl_attempt against a local server that answers /health with 200 at once and a JSON
// body.
void BM_CurlAttempt(benchmark::State& state) {
    quillora::test::LoopbackHttpServer server;
    server.set("/health", {200, R"({"status":"ok","mode":"desktop"})", std::chrono::milliseconds(0), ""});
    const std::string url = server.url("/health");
    for (auto _ : state) {
        if (!quillora::curl_attempt(url, true)) state.SkipWithError("attempt failed");
    }
}
BENCHMARK(BM_CurlAttempt)->Iterations(50)->Unit(benchmark::kMillisecond);

// One kill_all per repetition, so the p95 is over single calls.
void BM_KillAllThreeChildren(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh Sidecars for each repetition, so each kill_all stops exactly the three children
        // pushed in that repetition.
        quillora::Sidecars sidecars;
        for (int i = 0; i < 3; ++i) {
            quillora::SpawnSpec cmd;
            cmd.program = "sleep";
            cmd.search_path = true;
            cmd.args = {"60"};
            // A sleep of 60 seconds, found through PATH, is still running when kill_all is called,
            // so the timing includes stopping live children.
            auto pid = quillora::spawn_process(cmd);
            if (!pid) {
                state.SkipWithError("cannot start sleep");
                break;
            }
            sidecars.push(quillora::ChildHandle(*pid));
        }
        // Only kill_all is timed; starting the children is left out.
        const auto start = Clock::now();
        sidecars.kill_all();
        state.SetIterationTime(seconds_since(start));
    }
}
// One iteration in each of 200 repetitions gives 200 single-call samples for p95, and only the
// aggregates are reported.
BENCHMARK(BM_KillAllThreeChildren)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
