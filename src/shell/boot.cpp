#include "shell/boot.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <thread>
#include <utility>

#include "manifest/scripts.hpp"
#include "probes/instance.hpp"
#include "probes/ports.hpp"
#include "services/datadir.hpp"
#include "services/fd.hpp"
#include "services/launchers.hpp"
#include "services/text.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

namespace {

bool directory_at(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
        if (auto* window = app->window("main")) window->eval_script(std::move(script));
    });
}

std::string loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Steps up to the backend answering: the api port, or the message the boot ends with.
std::expected<std::uint16_t, std::string> bring_up(platform::App& app, Sidecars& sidecars,
                                                   const BootOptions& options) {
    const fs::path data = user_data_dir();
    if (auto made = make_dirs(data); !made) return std::unexpected(made.error());

    auto guard = single_instance_guard(data, [&app] { app.ask_running_copy_forward(); });
    if (!guard) return std::unexpected(guard.error());

    auto resources = resources_dir(app);
    if (!resources) return std::unexpected(resources.error());
    const fs::path& r = *resources;
    append_desktop_log("resources " + r.string());

    auto ports = choose_ports();
    if (!ports) return std::unexpected(ports.error());
    append_desktop_log("ports api=" + std::to_string(ports->api) + " qdrant_http=" +
                       std::to_string(ports->qdrant_http) + " qdrant_grpc=" + std::to_string(ports->qdrant_grpc) +
                       " sysaudio=" + std::to_string(ports->sysaudio));

    std::optional<std::string> sysaudio_address;
    // Each child is registered in the same step that starts it (see Sidecars::start).
    if (auto started = sidecars.start([&] { return start_sysaudio(sysaudio_bin(r), ports->sysaudio, data); });
        !started) {
        append_desktop_log("sysaudio skipped: " + started.error());
    } else {
        const std::string health = loopback(ports->sysaudio) + "/health";
        if (wait_http_ok(health, options.sysaudio)) {
            sysaudio_address = loopback(ports->sysaudio);
            append_desktop_log("sysaudio ready " + *sysaudio_address);
        } else {
            append_desktop_log("sysaudio did not become ready at " + health);
        }
    }

    auto qdrant =
        sidecars.start([&] { return start_qdrant(r / "qdrant", data, ports->qdrant_http, ports->qdrant_grpc); });
    if (!qdrant) return std::unexpected(qdrant.error());
    if (!wait_tcp(ports->qdrant_http, options.qdrant)) {
        return std::unexpected("Qdrant did not become ready on 127.0.0.1:" + std::to_string(ports->qdrant_http) +
                               " (" + qdrant_log_detail(data / "logs" / "qdrant.log") + ")");
    }

    auto backend = sidecars.start([&] {
        return start_python(backend_interpreter(r), r / "app", data, ports->api, ports->qdrant_http, r / "ffmpeg",
                            sysaudio_address);
    });
    if (!backend) return std::unexpected(backend.error());
    const std::string health = loopback(ports->api) + "/health";
    if (!wait_desktop_health(health, options.backend))
        return std::unexpected("backend did not become ready at " + health + " (need desktop:true, not Docker)");
    return ports->api;
}

}  // namespace

std::optional<std::string> raise_open_file_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    rlim_t target = std::min<rlim_t>(limit.rlim_max, 10240);
    rlim_t soft = limit.rlim_cur;
    if (soft < target) {
        struct rlimit raised{target, limit.rlim_max};
        (void)::setrlimit(RLIMIT_NOFILE, &raised);
        soft = target;
    }
    return "nofile soft=" + std::to_string(static_cast<unsigned long long>(soft)) +
           " hard=" + std::to_string(static_cast<unsigned long long>(limit.rlim_max));
}

std::string qdrant_log_detail(const fs::path& log) {
    static const std::string fallback = "see logs/qdrant.log";
    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fallback;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;

    // Read backwards in blocks: the log may be large, and only its tail matters.
    // Line feeds never occur inside a UTF-8 sequence, so a line found this way is whole.
    constexpr off_t kBlock = 64 * 1024;
    off_t end = st.st_size;
    std::string tail;  // bytes from `end` to the end of the file
    while (true) {
        // Scan complete lines in `tail`, newest first. The first line of `tail`
        // may be cut unless we have reached the start of the file.
        std::size_t line_end = tail.size();
        while (true) {
            std::size_t nl = line_end == 0 ? std::string::npos : tail.rfind('\n', line_end - 1);
            if (nl == std::string::npos && end > 0) break;  // need more bytes
            std::size_t line_start = nl == std::string::npos ? 0 : nl + 1;
            std::string_view line(tail.data() + line_start, line_end - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!is_blank(line)) return is_valid_utf8(line) ? std::string(line) : fallback;
            if (nl == std::string::npos) return fallback;
            line_end = nl;
        }
        off_t start = std::max<off_t>(0, end - kBlock);
        std::string block(static_cast<std::size_t>(end - start), '\0');
        std::size_t got = 0;
        while (got < block.size()) {
            ssize_t n = ::pread(fd.get(), block.data() + got, block.size() - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fallback;
            got += static_cast<std::size_t>(n);
        }
        tail = block + tail;
        end = start;
    }
}

std::expected<fs::path, std::string> resources_dir(platform::App& app) {
    if (const char* value = std::getenv("QUILLORA_DESKTOP_RESOURCES"); value && is_valid_utf8(value))
        return fs::path(value);
    auto dir = app.resource_dir();
    if (!dir) return std::unexpected(dir.error());
    if (directory_at(*dir / "resources")) return *dir / "resources";
    return *dir;
}

std::string backend_address(std::uint16_t api, std::chrono::system_clock::time_point now) {
    auto since_epoch = now.time_since_epoch();
    // A clock set before 1970 still gives a positive cache buster.
    unsigned long long v = since_epoch.count() < 0
                               ? 1ULL
                               : static_cast<unsigned long long>(
                                     std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    return "http://127.0.0.1:" + std::to_string(api) + "/?v=" + std::to_string(v);
}

void boot(const std::shared_ptr<platform::App>& app, std::shared_ptr<Sidecars> sidecars, const BootOptions& options) {
    if (auto line = raise_open_file_limit()) append_desktop_log(*line);

    auto result = bring_up(*app, *sidecars, options);
    if (result) {
        const std::string address = backend_address(*result, options.now());
        append_desktop_log("ready " + address);
        if (auto bridge = app->state<BridgeState>()) {
            std::lock_guard lock(bridge->mutex);
            bridge->backend_origin = loopback(*result);
        }
        run_in_main_window(app, manifest::navigation_script(address));
    } else if (result.error() == kAlreadyRunning) {
        app->request_exit(0);
    } else {
        append_desktop_log("ERROR " + result.error());
        run_in_main_window(app, manifest::failure_page_script(result.error()));
    }
    if (options.on_finished) options.on_finished();
}

void start_boot(platform::App& app, BootOptions options) {
    auto sidecars = std::make_shared<Sidecars>(watchdog_program());
    app.manage<Sidecars>(sidecars);
    try {
        std::thread([app = app.shared_from_this(), sidecars = std::move(sidecars),
                     options = std::move(options)]() mutable { boot(app, std::move(sidecars), options); })
            .detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to start the boot thread: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

}  // namespace quillora::shell
