#include "services/launchers.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "services/datadir.hpp"
#include "services/environment.hpp"

extern char** environ;

namespace quillora {

// A link to an interpreter or a server counts as the file (is_regular_file_at
// follows links).
std::filesystem::path backend_interpreter(const std::filesystem::path& resources) {
    const std::filesystem::path bin = resources / "python" / "bin";
    return is_regular_file_at(bin / "python") ? bin / "python" : bin / "python3";
}

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct LogPair {
    UniqueFd out;
    UniqueFd err;
    std::string name;
    UniqueFd cut;  // for the registry to keep the log bounded; none when it could not be opened
};

// Both streams get their own append-mode descriptor on the same file, so
// every write of either lands at the current end.
std::expected<LogPair, std::string> open_logs(const std::filesystem::path& data_dir, const char* file) {
    const std::filesystem::path path = data_dir / "logs" / file;
    auto out = log_stdio(path);
    if (!out) return std::unexpected(out.error());
    auto err = log_stdio(path);
    if (!err) return std::unexpected(err.error());
    auto cut = open_log_for_cutting(path, out->get());
    // The service runs all the same; only its log may then grow.
    if (!cut) append_desktop_log(std::string(file) + " will not be kept bounded: " + cut.error());
    return LogPair{std::move(*out), std::move(*err), file, cut ? std::move(*cut) : UniqueFd()};
}

// Shared tail of the three launchers: the log descriptors are closed here
// whether or not the start succeeded. Each service reads the null device and
// runs in a process group of its own: one that reads its input (ffmpeg does)
// cannot stop the shell when it was started from a terminal in the
// background, and a killpg(0) of its own cannot end the shell.
std::expected<ChildHandle, std::string> start_logged(SpawnSpec cmd, LogPair logs, const char* service) {
    // The launcher's own variables come last, so they win over restored ones.
    auto back = changes_since_start();
    std::erase_if(back.unset, [&](const std::string& name) {
        return std::ranges::any_of(cmd.env_set, [&](const auto& set) { return set.first == name; });
    });
    cmd.env_set.insert(cmd.env_set.begin(), back.set.begin(), back.set.end());
    cmd.env_unset.insert(cmd.env_unset.end(), back.unset.begin(), back.unset.end());
    const UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return std::unexpected(std::string("start ") + service + ": /dev/null: " + system_error_text(errno));
    cmd.stdin_fd = null_in.get();
    cmd.stdout_fd = logs.out.get();
    cmd.stderr_fd = logs.err.get();
    cmd.own_group = true;
    auto pid = spawn_process(cmd);
    if (!pid) return std::unexpected(std::string("start ") + service + ": " + system_error_text(pid.error()));
    ChildHandle child(*pid);
    if (logs.cut) child.bound_log(std::move(logs.name), std::move(logs.cut));
    return child;
}

// A service runs in a working directory of its own, where a relative path
// (HOME set but empty, a relative resources directory) would name another
// place: hand over paths that hold from anywhere.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

// Every PYTHON* variable the user's environment holds (PYTHONSTARTUP,
// PYTHONWARNINGS, PYTHONINSPECT, ...) but those the launcher sets itself,
// and PYTHONHOME, which the user's may give when the launcher sets none.
std::vector<std::string> users_python_settings(const Env& launcher_sets) {
    std::vector<std::string> names;
    auto add = [&](std::string_view entry) {
        const std::string name(entry.substr(0, entry.find('=')));
        if (!name.starts_with("PYTHON") || name == "PYTHONHOME") return;
        if (std::ranges::any_of(launcher_sets, [&](const auto& set) { return set.first == name; })) return;
        if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    };
    for (char** entry = environ; entry && *entry; ++entry) add(*entry);
    // Restored from the start for the services, where the toolkit removed them since.
    for (const auto& [name, value] : changes_since_start().set) add(name);
    return names;
}

// The grandparent only when it names a folder: "bin/python3" and
// "/python3" have none.
std::optional<std::filesystem::path> grandparent(const std::filesystem::path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || !parent.has_relative_path()) return std::nullopt;
    std::filesystem::path grand = parent.parent_path();
    if (grand.empty()) return std::nullopt;
    return grand;
}

// Written beside the target under a fresh name and renamed over it: a link
// or file planted at the target is replaced, never written through.
std::expected<void, std::string> write_config(const std::filesystem::path& path, const std::string& text) {
    std::string temporary = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(path.string() + ": " + system_error_text(errno));
    auto fail = [&temporary, &path](int error) {
        (void)::unlink(temporary.c_str());
        return std::unexpected(path.string() + ": " + system_error_text(error));
    };
    if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::expected<ChildHandle, std::string> start_python(const std::filesystem::path& interpreter,
                                                     const std::filesystem::path& backend_dir,
                                                     const std::filesystem::path& data_dir, std::uint16_t api_port,
                                                     std::uint16_t qdrant_port, const std::filesystem::path& ffmpeg,
                                                     const std::optional<std::string>& sysaudio_address) {
    if (!is_regular_file_at(interpreter)) return std::unexpected("python missing: " + interpreter.string());
    auto logs = open_logs(data_dir, "backend.log");
    if (!logs) return std::unexpected(logs.error());

    const std::filesystem::path data = absolute_path(data_dir);
    const std::filesystem::path backend = absolute_path(backend_dir);
    Env env;
    if (auto home = grandparent(interpreter)) env.emplace_back("PYTHONHOME", absolute_path(*home).string());
    env.emplace_back("PYTHONPATH", backend.string());
    env.emplace_back("PYTHONUNBUFFERED", "1");
    // The bundle's interpreter runs the bundle's code: nothing from the
    // user's own site-packages under ~/.local.
    env.emplace_back("PYTHONNOUSERSITE", "1");
    env.emplace_back("QUILLORA_DATA", data.string());
    env.emplace_back("QUILLORA_HOST", "127.0.0.1");
    env.emplace_back("QUILLORA_PORT", std::to_string(api_port));
    env.emplace_back("QUILLORA_QDRANT_HOST", "127.0.0.1");
    env.emplace_back("QUILLORA_QDRANT_PORT", std::to_string(qdrant_port));
    env.emplace_back("QUILLORA_DESKTOP", "1");
    // One thread each for the numeric libraries the backend may load.
    env.emplace_back("OMP_NUM_THREADS", "1");
    env.emplace_back("VECLIB_MAXIMUM_THREADS", "1");
    env.emplace_back("OPENBLAS_NUM_THREADS", "1");
    env.emplace_back("MKL_NUM_THREADS", "1");
    env.emplace_back("HF_HOME", (data / "models").string());
    env.emplace_back("QUILLORA_FRONTEND_DIST", (backend / "frontend" / "dist").string());
    if (is_regular_file_at(ffmpeg)) env.emplace_back("QUILLORA_FFMPEG", absolute_path(ffmpeg).string());
    if (sysaudio_address) env.emplace_back("QUILLORA_SYS_AUDIO", *sysaudio_address);

    SpawnSpec cmd;
    cmd.program = interpreter;
    cmd.args = {"-m", "src.main"};
    cmd.cwd = backend_dir;
    cmd.env_unset = users_python_settings(env);
    cmd.env_set = std::move(env);
    return start_logged(std::move(cmd), std::move(*logs), "python");
}

namespace {

// A plain YAML value unless the server's parser would read it as something
// else (a comment after " #", a mapping after ": ", an indicator at its
// start, spaces at its ends, control characters): then double-quoted, with
// backslash escapes. Ordinary paths, spaces included, stay as they are.
std::string yaml_value(const std::string& value) {
    constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    bool plain = !value.empty() && kIndicators.find(value.front()) == std::string_view::npos && value.front() != ' ' &&
                 value.back() != ' ' && value.back() != ':' && value.find(": ") == std::string::npos &&
                 value.find(" #") == std::string::npos;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) plain = false;
    if (plain) return value;
    std::string quoted = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            quoted += "\\x";
            quoted += kHex[c >> 4];
            quoted += kHex[c & 15];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

}  // namespace

std::string qdrant_config_text(const std::filesystem::path& data_dir, std::uint16_t http_port,
                               std::uint16_t grpc_port) {
    const std::filesystem::path storage = data_dir / "qdrant";
    const std::filesystem::path snapshots = storage / "snapshots";
    std::string text;
    text += "log_level: INFO\n";
    text += "storage:\n";
    text += "  storage_path: " + yaml_value(storage.string()) + "\n";
    text += "  snapshots_path: " + yaml_value(snapshots.string()) + "\n";
    text += "service:\n";
    text += "  host: 127.0.0.1\n";
    text += "  http_port: " + std::to_string(http_port) + "\n";
    text += "  grpc_port: " + std::to_string(grpc_port) + "\n";
    text += "  enable_cors: true\n";
    text += "telemetry_disabled: true\n";
    return text;
}

std::expected<ChildHandle, std::string> start_qdrant(const std::filesystem::path& server,
                                                     const std::filesystem::path& data_dir, std::uint16_t http_port,
                                                     std::uint16_t grpc_port) {
    if (!is_regular_file_at(server)) return std::unexpected("qdrant missing: " + server.string());
    // The server runs inside the data directory: from there a relative one
    // would send it looking for its configuration one level too deep.
    const std::filesystem::path data = absolute_path(data_dir);
    const std::filesystem::path storage = data / "qdrant";
    if (auto made = make_dirs(storage); !made) return std::unexpected(storage.string() + ": " + made.error());
    if (auto made = make_dirs(storage / "snapshots"); !made)
        return std::unexpected((storage / "snapshots").string() + ": " + made.error());
    // Rewritten at every start, so the ports always match this run's.
    const std::filesystem::path config = data / "qdrant-config.yaml";
    if (auto written = write_config(config, qdrant_config_text(data, http_port, grpc_port)); !written)
        return std::unexpected(written.error());
    auto logs = open_logs(data_dir, "qdrant.log");
    if (!logs) return std::unexpected(logs.error());

    SpawnSpec cmd;
    cmd.program = server;
    cmd.args = {"--config-path", config.string(), "--disable-telemetry"};
    cmd.cwd = data_dir;
    return start_logged(std::move(cmd), std::move(*logs), "qdrant");
}

std::filesystem::path sysaudio_bin(const std::filesystem::path& resources) {
    if (auto exe = executable_path(); exe && exe->has_relative_path()) {
        std::filesystem::path beside = exe->parent_path() / "quillora-sysaudio";
        if (!exe->parent_path().empty() && is_regular_file_at(beside)) return beside;
    }
    if (std::filesystem::path plain = resources / "sysaudio"; is_regular_file_at(plain)) return plain;
    return resources / "quillora-sysaudio";
}

std::filesystem::path watchdog_program() {
    auto exe = executable_path();
    if (!exe || exe->parent_path().empty()) return "quillora-watchdog";
#ifdef QUILLORA_PRIVATE_DIR
    // Installed, it sits with the program's other private files; in the
    // build tree (and the macOS bundle) beside the executable.
    auto installed = (exe->parent_path() / ".." / QUILLORA_PRIVATE_DIR / "quillora-watchdog").lexically_normal();
    if (is_regular_file_at(installed)) return installed;
#endif
    return exe->parent_path() / "quillora-watchdog";
}

std::expected<ChildHandle, std::string> start_sysaudio(const std::filesystem::path& executable, std::uint16_t port,
                                                       const std::filesystem::path& data_dir) {
    if (!is_regular_file_at(executable)) return std::unexpected("sysaudio missing: " + executable.string());
    auto logs = open_logs(data_dir, "sysaudio.log");
    if (!logs) return std::unexpected(logs.error());

    SpawnSpec cmd;
    cmd.program = executable;
    cmd.args = {"--port", std::to_string(port)};
    return start_logged(std::move(cmd), std::move(*logs), "sysaudio");
}

}  // namespace quillora
