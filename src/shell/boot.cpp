#include "shell/boot.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <span>
#include <thread>
#include <utility>

#include "base/identity.hpp"
#include "manifest/scripts.hpp"
#include "probes/ownership.hpp"
#include "probes/ports.hpp"
#include "probes/tools.hpp"
#include "services/datadir.hpp"
#include "services/launchers.hpp"
#include "shell/bridge_trust.hpp"
#include "shell/claim.hpp"
#include "shell/failure_page.hpp"
#include "shell/file_limit.hpp"
#include "shell/locations.hpp"
#include "shell/log_detail.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

namespace {

struct Ports {
    std::uint16_t api, qdrant_http, qdrant_grpc, sysaudio;
};

// In this order; the first failure ends the boot and no later port is chosen.
std::expected<Ports, std::string> choose_ports() {
    Ports ports{};
    const std::pair<std::uint16_t Ports::*, std::span<const std::uint16_t>> order[] = {
        {&Ports::api, kApiPorts},
        {&Ports::qdrant_http, kQdrantHttpPorts},
        {&Ports::qdrant_grpc, kQdrantGrpcPorts},
        {&Ports::sysaudio, kSysaudioPorts},
    };
    for (auto [field, candidates] : order) {
        auto port = pick_port(candidates);
        if (!port) return std::unexpected(port.error());
        ports.*field = *port;
    }
    return ports;
}

// The window belongs to the main thread; its absence there is not an error.
void run_in_main_window(const std::shared_ptr<platform::App>& app, std::string script) {
    app->dispatch([app, script = std::move(script)]() mutable {
        if (auto* window = app->window(kMainWindowLabel)) window->eval_script(std::move(script));
    });
}

std::string loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// One started service, as the boot names it in its messages.
struct Service {
    const char* name;
    const char* log;  // its child output log in logs/
    bool required;
    pid_t pid = 0;
};

// What the boot started, for the watch after ready.
struct Started {
    fs::path data;
    std::vector<Service> services;
};

// Normally claimed before the loop started; a shell run without that step
// claims it here, as late as the window already shows.
std::expected<Claim, std::string> claim_for_boot(platform::App& app) {
    if (auto claim = app.state<InstanceClaim>()) return claim->outcome;
    auto owned = claim_data_dir(app);
    if (owned && *owned == Claim::Owned) app.dispatch([app = app.shared_from_this()] { listen_for_reopen(*app); });
    return owned;
}

// A wait for one child: only an answer from its own process tree counts (the
// port may have been taken by someone else since it was chosen), and its end,
// or the application's, ends the wait at once.
Awaiting awaiting(Sidecars& sidecars, pid_t child, std::uint16_t port) {
    return {[child, port] { return listener_owned_by(child, port); },
            [&sidecars, child] { return sidecars.sealed() || sidecars.ended(child).has_value(); }};
}

std::string log_detail(const fs::path& data, const Service& service) {
    return child_log_detail(data / "logs" / service.log);
}

// After a wait came back with no: why, when the child has ended; nothing
// when the limit ran out.
std::optional<std::string> ended_before_ready(Sidecars& sidecars, const fs::path& data, const Service& service,
                                              const std::string& where) {
    auto status = sidecars.ended(service.pid);
    if (!status) return std::nullopt;
    return std::string(service.name) + " " + end_text(*status) + " before it became ready " + where + " (" +
           log_detail(data, service) + ")";
}

// Two copies (two accounts, two data folders) may choose the same free ports
// at the same moment, and the other copy's service may bind one first. When
// ours ended before it was ready and one of its ports is now held by a
// listener (not ours: ours is gone), that port is chosen again, logged, and
// the caller starts the service once more.
bool rechoose_taken_ports(Sidecars& sidecars, const Service& service,
                          std::initializer_list<std::pair<std::uint16_t*, std::span<const std::uint16_t>>> ports) {
    if (!sidecars.ended(service.pid) || sidecars.sealed()) return false;
    bool changed = false;
    for (auto [port, candidates] : ports) {
        if (!tcp_connects("127.0.0.1", *port, std::chrono::milliseconds(150))) continue;
        auto fresh = pick_port(candidates);
        if (!fresh || *fresh == *port) continue;
        append_desktop_log(std::string(service.name) + " port " + std::to_string(*port) +
                           " was taken by another process; starting it again on " + std::to_string(*fresh));
        *port = *fresh;
        changed = true;
    }
    return changed;
}

// Steps from the claimed data directory up to the backend answering: the api
// port, or the message the boot ends with.
std::expected<std::uint16_t, std::string> bring_up(platform::App& app, Sidecars& sidecars, const BootOptions& options,
                                                   Started& started) {
    const fs::path data = user_data_dir();
    started.data = data;
    started.services.reserve(6);  // the references below stay valid (each service starts at most twice)
    // Every readiness answer comes through curl: without it the boot could
    // only wait out its limits and then blame the services.
    if (auto tools = probe_tools_available(); !tools) return std::unexpected(tools.error());

    auto resources = resources_dir(app);
    if (!resources) return std::unexpected(resources.error());
    const fs::path& r = *resources;
    append_desktop_log("resources " + r.string());

    auto ports = choose_ports();
    if (!ports) return std::unexpected(ports.error());
    append_desktop_log(
        "ports api=" + std::to_string(ports->api) + " qdrant_http=" + std::to_string(ports->qdrant_http) +
        " qdrant_grpc=" + std::to_string(ports->qdrant_grpc) + " sysaudio=" + std::to_string(ports->sysaudio));

    std::optional<std::string> sysaudio_address;
    // Each child is registered in the same step that starts it (see
    // Sidecars::start). Each service gets a second start only when its port
    // was taken (rechoose_taken_ports).
    for (bool first = true;; first = false) {
        auto pid = sidecars.start([&] { return start_sysaudio(sysaudio_bin(r), ports->sysaudio, data); });
        if (!pid) {
            append_desktop_log("sysaudio skipped: " + pid.error());
            break;
        }
        const Service& sysaudio = started.services.emplace_back(Service{"sysaudio", "sysaudio.log", false, *pid});
        const std::string health = loopback(ports->sysaudio) + "/health";
        if (wait_http_ok(health, options.sysaudio, awaiting(sidecars, *pid, ports->sysaudio))) {
            sysaudio_address = loopback(ports->sysaudio);
            append_desktop_log("sysaudio ready " + *sysaudio_address);
        } else if (first && rechoose_taken_ports(sidecars, sysaudio, {{&ports->sysaudio, kSysaudioPorts}})) {
            continue;
        } else if (auto why = ended_before_ready(sidecars, data, sysaudio, "at " + health)) {
            append_desktop_log(*why);
        } else {
            append_desktop_log("sysaudio did not become ready at " + health);
        }
        break;
    }

    for (bool first = true;; first = false) {
        auto qdrant_pid =
            sidecars.start([&] { return start_qdrant(r / "qdrant", data, ports->qdrant_http, ports->qdrant_grpc); });
        if (!qdrant_pid) return std::unexpected(qdrant_pid.error());
        const Service& qdrant = started.services.emplace_back(Service{"Qdrant", "qdrant.log", true, *qdrant_pid});
        // An answer, not a connection: a server that accepts and never
        // answers (stopped, stuck) is not ready.
        const std::string qdrant_url = "http://127.0.0.1:" + std::to_string(ports->qdrant_http) + "/";
        if (wait_http_answer(qdrant_url, options.qdrant, awaiting(sidecars, qdrant.pid, ports->qdrant_http))) break;
        if (first &&
            rechoose_taken_ports(sidecars, qdrant,
                                 {{&ports->qdrant_http, kQdrantHttpPorts}, {&ports->qdrant_grpc, kQdrantGrpcPorts}}))
            continue;
        const std::string where = "on 127.0.0.1:" + std::to_string(ports->qdrant_http);
        if (auto why = ended_before_ready(sidecars, data, qdrant, where)) return std::unexpected(*why);
        if (sidecars.sealed()) return std::unexpected(std::string(Sidecars::kExiting));
        return std::unexpected("Qdrant did not become ready " + where + " (" + log_detail(data, qdrant) + ")");
    }

    for (bool first = true;; first = false) {
        auto backend_pid = sidecars.start([&] {
            return start_python(backend_interpreter(r), r / "app", data, ports->api, ports->qdrant_http, r / "ffmpeg",
                                sysaudio_address);
        });
        if (!backend_pid) return std::unexpected(backend_pid.error());
        const Service& backend = started.services.emplace_back(Service{"backend", "backend.log", true, *backend_pid});
        const std::string health = loopback(ports->api) + "/health";
        if (wait_desktop_health(health, options.backend, awaiting(sidecars, backend.pid, ports->api))) break;
        if (first && rechoose_taken_ports(sidecars, backend, {{&ports->api, kApiPorts}})) continue;
        if (auto why = ended_before_ready(sidecars, data, backend, "at " + health)) return std::unexpected(*why);
        if (sidecars.sealed()) return std::unexpected(std::string(Sidecars::kExiting));
        return std::unexpected("backend did not become ready at " + health + " (need desktop:true, not Docker)");
    }
    return ports->api;
}

// After ready, until exit begins: a service that ends is reported at once,
// and for a required one the window shows why (nothing restarts it). It
// polls the registry rather than waiting on a signal: SIGCHLD would need a
// handler shared with every other child the process starts (curl, ps), and
// the registry's lock already orders this look against kill_all's reaping.
void watch_services(const std::shared_ptr<platform::App>& app, Sidecars& sidecars, const Started& started) {
    constexpr auto kInterval = std::chrono::milliseconds(200);
    while (!sidecars.sealed()) {
        auto end = sidecars.newly_ended();
        if (!end) {
            std::this_thread::sleep_for(kInterval);
            continue;
        }
        auto service = std::ranges::find(started.services, end->first, &Service::pid);
        if (service == started.services.end()) continue;
        const std::string message = std::string(service->name) + " " + end_text(end->second) + " while running (" +
                                    log_detail(started.data, *service) + ")";
        if (!service->required) {
            append_desktop_log(message);
            continue;
        }
        append_desktop_log("ERROR " + message);
        show_failure_page(app, message);
    }
}

}  // namespace

// The registry is taken by value on purpose: the boot thread's reference ends
// when boot returns, and if it is the last one that runs kill_all.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options) {
    if (auto line = open_file_limit_line()) append_desktop_log(*line);

    auto claim = claim_for_boot(*app);
    if (claim && *claim == Claim::GaveWay) {
        // The live copy was asked to come forward: this one ends without a word.
        app->request_exit(0);
        if (options.on_finished) options.on_finished();
        return;
    }
    Started started;
    auto result = claim ? bring_up(*app, *sidecars, options, started) : std::unexpected(claim.error());
    if (result) {
        const std::string address = backend_address(*result, options.now());
        append_desktop_log("ready " + address);
        if (auto bridge = app->state<BridgeState>()) {
            std::lock_guard lock(bridge->mutex);
            bridge->backend_origin = loopback(*result);
        }
        run_in_main_window(app, manifest::navigation_script(address));
    } else {
        append_desktop_log("ERROR " + result.error());
        show_failure_page(app, result.error());
    }
    if (options.on_finished) options.on_finished();
    if (result) watch_services(app, *sidecars, started);
}

void start_boot(platform::App& app, BootOptions options) {
    auto sidecars = std::make_shared<Sidecars>(watchdog_program());
    app.manage<Sidecars>(sidecars);
    tend_every(sidecars);
    try {
        std::thread([app = app.shared_from_this(), sidecars = std::move(sidecars),
                     options = std::move(options)]() mutable {
            boot(app, std::move(sidecars), options);
            if (options.on_thread_end) options.on_thread_end();
        }).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to start the boot thread: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

}  // namespace quillora::shell
