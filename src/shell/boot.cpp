#include "shell/boot.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
std::expected<Claim, Failure> claim_for_boot(platform::App& app) {
    if (auto claim = app.state<InstanceClaim>()) return claim->outcome;
    auto owned = claim_data_dir(app);
    if (owned && *owned == Claim::Owned) {
        app.dispatch([app = app.shared_from_this()] { listen_for_reopen(*app); });
        // A boot that runs again keeps this claim rather than meet itself.
        app.manage<InstanceClaim>(std::make_shared<InstanceClaim>(owned));
    }
    return owned;
}

// A wait for one child: only an answer from its own process tree counts (the
// port may have been taken by someone else since it was chosen), and its end,
// the application's, or the boot's failure elsewhere ends the wait at once.
Awaiting awaiting(Sidecars& sidecars, pid_t child, std::uint16_t port, const std::atomic<bool>& boot_failed) {
    return {[child, port] { return listener_owned_by(child, port); },
            [&sidecars, &boot_failed, child] {
                return boot_failed.load() || sidecars.sealed() || sidecars.ended(child).has_value();
            },
            port};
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

// A port a service may take, and where another one is chosen when it is taken.
using PortChoice = std::pair<std::uint16_t*, std::span<const std::uint16_t>>;

// Two copies (two accounts, two data folders) may choose the same free ports
// at the same moment, and the other copy's service may bind one first. When
// ours ended before it was ready and one of its ports is now held by a
// listener (not ours: ours is gone), that port is chosen again, logged, and
// the caller starts the service once more.
bool rechoose_taken_ports(Sidecars& sidecars, const Service& service, std::span<const PortChoice> ports) {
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

// How the boot brings up one service. Its ports may be chosen again, so
// everything that names them reads them after each start.
struct ServiceStep {
    Service service;  // pid filled in by each start
    std::function<std::expected<ChildHandle, std::string>()> launch;
    std::span<const PortChoice> ports;  // the first is the one it answers on
    std::function<bool(const Awaiting&)> wait;
    std::function<std::string()> where;  // the address messages name
    // The message when its time ran out with the child still running.
    std::function<std::string(const Service&)> not_ready;
};

struct StepFailure {
    std::string message;
    bool never_started;  // the launch itself failed
};

// Starts it and registers it as one step, waits for its answer, starts it
// once more when its port was taken meanwhile, and says why it is not
// ready. Every child started is added to `started`.
std::expected<void, StepFailure> bring_up_service(Sidecars& sidecars, const fs::path& data, const ServiceStep& step,
                                                  std::vector<Service>& started, const std::atomic<bool>& boot_failed) {
    for (bool first = true;; first = false) {
        auto pid = sidecars.start(step.launch);
        if (!pid) return std::unexpected(StepFailure{pid.error(), true});
        Service service = step.service;
        service.pid = *pid;
        started.push_back(service);
        if (step.wait(awaiting(sidecars, *pid, *step.ports.front().first, boot_failed))) return {};
        if (first && rechoose_taken_ports(sidecars, service, step.ports)) continue;
        if (auto why = ended_before_ready(sidecars, data, service, step.where()))
            return std::unexpected(StepFailure{*why, false});
        if (sidecars.sealed()) return std::unexpected(StepFailure{Sidecars::kExiting, false});
        return std::unexpected(StepFailure{step.not_ready(service), false});
    }
}

// Runs `work` on a thread of its own, or here when no thread can be had.
// Joined when destroyed.
class SideBySide {
public:
    explicit SideBySide(const std::function<void()>& work) {
        try {
            thread_ = std::thread(work);
        } catch (const std::exception&) {
            work();
        }
    }
    ~SideBySide() { join(); }
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// What the backend's last health answer was, when its time ran out: the
// details a person needs to tell a stopped backend from a wrong one.
std::string health_answer_text(const HealthAnswer& answer) {
    if (answer.oversized) return "its answer was over 1 MiB";
    if (answer.status == 0) return "no answer";
    std::string last = "last answer HTTP " + std::to_string(answer.status);
    if (answer.status < 200 || answer.status >= 300) return last;
    if (!answer.complete) return last + ", cut off";
    if (!answer.marker) return last + " without desktop:true; need desktop:true, not Docker";
    // The wait counts only an answer from the process it started.
    return last + " with desktop:true, from a process Quillora did not start";
}

// Steps from the claimed data directory up to the backend answering: the api
// port, or the failure the boot ends with. The audio service and the vector
// store need nothing of each other and start side by side; the backend
// starts once the vector store is ready and the audio service has answered
// or been given up, since it is told the audio address only when it answered.
std::expected<std::uint16_t, Failure> bring_up(platform::App& app, Sidecars& sidecars, const BootOptions& options,
                                               Started& started) {
    const fs::path data = user_data_dir();
    started.data = data;
    // Every readiness answer comes through curl: without it the boot could
    // only wait out its limits and then blame the services.
    if (auto tools = probe_tools_available(); !tools)
        return std::unexpected(Failure{FailureKind::ToolMissing, tools.error()});

    auto resources = resources_dir(app);
    if (!resources) return std::unexpected(Failure{FailureKind::Resources, resources.error()});
    const fs::path& r = *resources;
    append_desktop_log("resources " + r.string());

    auto chosen = choose_ports();
    if (!chosen) return std::unexpected(Failure{FailureKind::NoFreePort, chosen.error()});
    Ports& ports = *chosen;
    append_desktop_log("ports api=" + std::to_string(ports.api) + " qdrant_http=" + std::to_string(ports.qdrant_http) +
                       " qdrant_grpc=" + std::to_string(ports.qdrant_grpc) +
                       " sysaudio=" + std::to_string(ports.sysaudio));
    const auto health_at = [](std::uint16_t port) { return loopback(port) + "/health"; };
    std::atomic<bool> boot_failed{false};

    const PortChoice sysaudio_ports[] = {{&ports.sysaudio, kSysaudioPorts}};
    const ServiceStep sysaudio{
        {"sysaudio", "sysaudio.log", false},
        [&] { return start_sysaudio(sysaudio_bin(r), ports.sysaudio, data); },
        sysaudio_ports,
        [&](const Awaiting& a) { return wait_http_ok(health_at(ports.sysaudio), options.sysaudio, a); },
        [&] { return "at " + health_at(ports.sysaudio); },
        [&](const Service&) { return "sysaudio did not become ready at " + health_at(ports.sysaudio); },
    };
    // Of the two side by side, the one still going is what the splash names.
    auto self = app.shared_from_this();
    std::mutex pending_mutex;
    bool audio_pending = true, vector_store_pending = true;
    const auto one_done = [&](bool& which) {
        std::lock_guard lock(pending_mutex);
        which = false;
        if (audio_pending || vector_store_pending)
            tell_splash(self, audio_pending ? Awaited::Audio : Awaited::VectorStore);
    };
    tell_splash(self, Awaited::AudioAndVectorStore);

    std::vector<Service> sysaudio_started;
    std::optional<std::string> sysaudio_address;
    SideBySide audio([&] {
        auto up = bring_up_service(sidecars, data, sysaudio, sysaudio_started, boot_failed);
        one_done(audio_pending);
        if (up) {
            sysaudio_address = loopback(ports.sysaudio);
            append_desktop_log("sysaudio ready " + *sysaudio_address);
        } else {
            append_desktop_log(up.error().never_started ? "sysaudio skipped: " + up.error().message
                                                        : up.error().message);
        }
    });

    const PortChoice qdrant_ports[] = {{&ports.qdrant_http, kQdrantHttpPorts}, {&ports.qdrant_grpc, kQdrantGrpcPorts}};
    const auto qdrant_where = [&] { return "on 127.0.0.1:" + std::to_string(ports.qdrant_http); };
    const ServiceStep qdrant{
        {"Qdrant", "qdrant.log", true},
        [&] { return start_qdrant(r / "qdrant", data, ports.qdrant_http, ports.qdrant_grpc); },
        qdrant_ports,
        // An answer, not a connection: a server that accepts and never
        // answers (stopped, stuck) is not ready.
        [&](const Awaiting& a) { return wait_http_answer(loopback(ports.qdrant_http) + "/", options.qdrant, a); },
        qdrant_where,
        [&](const Service& s) {
            return "Qdrant did not become ready " + qdrant_where() + " (" + log_detail(data, s) + ")";
        },
    };
    auto vector_store = bring_up_service(sidecars, data, qdrant, started.services, boot_failed);
    if (!vector_store) boot_failed = true;
    one_done(vector_store_pending);
    audio.join();
    started.services.insert(started.services.end(), sysaudio_started.begin(), sysaudio_started.end());
    if (!vector_store) return std::unexpected(Failure{FailureKind::VectorStore, vector_store.error().message});

    tell_splash(self, Awaited::Backend);
    const PortChoice api_ports[] = {{&ports.api, kApiPorts}};
    HealthAnswer last_answer;
    const ServiceStep backend{
        {"backend", "backend.log", true},
        [&] {
            return start_python(backend_interpreter(r), r / "app", data, ports.api, ports.qdrant_http, r / "ffmpeg",
                                sysaudio_address);
        },
        api_ports,
        [&](const Awaiting& a) { return wait_desktop_health(health_at(ports.api), options.backend, a, &last_answer); },
        [&] { return "at " + health_at(ports.api); },
        [&](const Service&) {
            return "backend did not become ready at " + health_at(ports.api) + " (" + health_answer_text(last_answer) +
                   ")";
        },
    };
    if (auto up = bring_up_service(sidecars, data, backend, started.services, boot_failed); !up)
        return std::unexpected(Failure{FailureKind::Backend, up.error().message});
    return ports.api;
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
        show_failure_page(app, {FailureKind::ServiceStopped, message});
    }
}

}  // namespace

// The registry is taken by value on purpose: the boot thread's reference ends
// when boot returns, and if it is the last one that runs kill_all.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options) {
    if (auto line = open_file_limit_line()) append_desktop_log(*line);

    auto claim = claim_for_boot(*app);
    auto control = app->state<BootControl>();
    if (claim && *claim == Claim::GaveWay) {
        // The live copy was asked to come forward: this one ends without a word.
        app->request_exit(0);
        if (control) control->bringing_up = false;
        if (options.on_finished) options.on_finished();
        return;
    }
    Started started;
    auto result = claim ? bring_up(*app, *sidecars, options, started) : std::unexpected(claim.error());
    splash_done(app);
    if (result) {
        const std::string address = backend_address(*result, options.now());
        append_desktop_log("ready " + address);
        if (auto bridge = app->state<BridgeState>()) {
            std::lock_guard lock(bridge->mutex);
            bridge->backend_origin = loopback(*result);
        }
        run_in_main_window(app, manifest::navigation_script(address));
    } else {
        append_desktop_log("ERROR " + result.error().message);
        show_failure_page(app, result.error());
    }
    if (control) control->bringing_up = false;
    if (options.on_finished) options.on_finished();
    if (result) watch_services(app, *sidecars, started);
}

namespace {

// `previous`: the registry of the boot this one replaces; its children are
// stopped on the new thread first, so the main thread never waits for them.
void launch_boot(platform::App& app, BootOptions options, std::shared_ptr<Sidecars> previous) {
    auto sidecars = std::make_shared<Sidecars>(watchdog_program());
    app.manage<Sidecars>(sidecars);
    tend_every(sidecars);
    try {
        std::thread([app = app.shared_from_this(), sidecars = std::move(sidecars), options = std::move(options),
                     previous = std::move(previous)]() mutable {
            if (previous) {
                previous->seal();
                previous->kill_all();
                previous.reset();
            }
            boot(app, std::move(sidecars), options);
            if (options.on_thread_end) options.on_thread_end();
        }).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to start the boot thread: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

}  // namespace

void start_boot(platform::App& app, BootOptions options) {
    auto control = std::make_shared<BootControl>();
    control->options = options;
    control->bringing_up = true;
    app.manage<BootControl>(control);
    launch_boot(app, std::move(options), nullptr);
}

platform::CommandResult try_again(platform::App& app) {
    auto control = app.state<BootControl>();
    if (!control || control->bringing_up.exchange(true)) return {};
    append_desktop_log("trying again");
    forget_failure_page(app);
    if (auto* window = app.window(kMainWindowLabel)) window->show_start_page();
    launch_boot(app, control->options, app.state<Sidecars>());
    return {};
}

}  // namespace quillora::shell
