// The boot end to end on the in-memory backend against the stand-in services.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "manifest/scripts.hpp"
#include "manifest/words.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/child.hpp"
#include "support/loopback_http_server.hpp"
#include "shell/boot.hpp"
#include "shell/failure_page.hpp"
#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;
using manifest::FailureKind;
using test::LoopbackHttpServer;

std::string port_of(const std::string& log, const std::string& key) {
    auto at = log.find(key + "=");
    return at == std::string::npos ? "?" : log.substr(at + key.size() + 1, 5);
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(ShellTest, ReadyBootNavigatesToTheBackendAndRegistersEveryService) {
    start();
    ASSERT_TRUE(wait_boot());

    auto lines = desktop_log_lines();
    ASSERT_EQ(lines.size(), 5u) << desktop_log();
    EXPECT_TRUE(starts_with(lines[0], "nofile soft=")) << lines[0];
    EXPECT_EQ(lines[1], "resources " + standin_resources().string());
    // The preferred ports, unless something else on this machine holds them.
    std::smatch ports;
    ASSERT_TRUE(std::regex_match(
        lines[2], ports,
        std::regex(
            R"(ports api=(1891[0-4]) qdrant_http=(1633[3-6]) qdrant_grpc=(1633[7-9]|16340) sysaudio=(1895[0-4]))")))
        << lines[2];
    const std::string api = ports[1], sysaudio = ports[4];
    EXPECT_EQ(lines[3], "sysaudio ready http://127.0.0.1:" + sysaudio);
    ASSERT_TRUE(starts_with(lines[4], "ready http://127.0.0.1:" + api + "/?v=")) << lines[4];
    auto v = std::stoll(lines[4].substr(lines[4].find("?v=") + 3));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(std::abs(now.count() - v), 60);
    const std::string address = lines[4].substr(6);

    auto window = main_window();
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0], "window.location.replace('" + address + "')");

    EXPECT_EQ(read_file(data_dir() / "instance.pid"), std::to_string(::getpid()));
    // The owner of the data directory is the copy later launches reach.
    EXPECT_TRUE(eventually([&] { return driver_->listening_dir() == data_dir(); }));

    // The audio service and the vector store start side by side, in either
    // order; the backend last.
    const std::vector<int> expected = service_pids();
    auto registered = registered_pids();
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_EQ(registered.back(), expected.back());
    std::ranges::sort(registered);
    auto sorted = expected;
    std::ranges::sort(sorted);
    EXPECT_EQ(registered, sorted);
    for (int pid : expected) EXPECT_TRUE(process_running(pid)) << pid;

    // The backend was told where the audio service is.
    EXPECT_EQ(standin_env("backend")["QUILLORA_SYS_AUDIO"], "http://127.0.0.1:" + sysaudio);

    EXPECT_EQ(stop(), 0);
    for (int pid : expected) EXPECT_FALSE(process_running(pid)) << pid;
    EXPECT_TRUE(registered_pids().empty());
}

TEST_F(ShellTest, MissingAudioServiceIsSkippedAndTheBackendIsNotToldOfIt) {
    TempDir resources;
    for (auto name : {"python", "app", "qdrant"})
        std::filesystem::create_symlink(standin_resources() / name, resources.path() / name);
    ScopedEnv env("QUILLORA_DESKTOP_RESOURCES", resources.path().string());
    ScopedEnv audio("QUILLORA_SYS_AUDIO", "http://example.invalid:1");
    start();
    ASSERT_TRUE(wait_boot());

    auto log = desktop_log();
    EXPECT_NE(log.find("sysaudio skipped: sysaudio missing: " + (resources.path() / "quillora-sysaudio").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nready http://127.0.0.1:"), std::string::npos) << log;
    // Not set by the shell: the user's own value passes through unchanged.
    EXPECT_EQ(standin_env("backend")["QUILLORA_SYS_AUDIO"], "http://example.invalid:1");
}

TEST_F(ShellTest, SilentAudioServiceStaysRegisteredButIsLeftOut) {
    ScopedEnv sw("QUILLORA_STANDIN", "sysaudio:never-listen");
    auto options = fast_options();
    options.sysaudio = {500ms, 80ms};
    start(options);
    ASSERT_TRUE(wait_boot());
    auto log = desktop_log();
    EXPECT_NE(log.find("sysaudio did not become ready at http://127.0.0.1:" + port_of(log, "sysaudio") + "/health\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(registered_pids().size(), 3u);
    EXPECT_FALSE(standin_env("backend").contains("QUILLORA_SYS_AUDIO"));
}

// The vector store needs nothing of the audio service and is not held up by
// it; the backend is, since it is told the audio address only when it answered.
TEST_F(ShellTest, TheAudioServiceAndTheVectorStoreStartSideBySide) {
    ScopedEnv sw("QUILLORA_STANDIN", "sysaudio:never-listen");
    auto options = fast_options();
    options.sysaudio = {3s, 80ms};
    start(options);
    ASSERT_TRUE(eventually([&] { return standin_pid("sysaudio") && standin_pid("qdrant"); }, 2500ms));
    EXPECT_EQ(desktop_log().find("sysaudio did not become ready"), std::string::npos) << desktop_log();
    EXPECT_EQ(standin_pid("backend"), std::nullopt);
    ASSERT_TRUE(wait_boot());
    auto log = desktop_log();
    EXPECT_LT(log.find("sysaudio did not become ready"), log.find("\nready http://")) << log;
    EXPECT_FALSE(standin_env("backend").contains("QUILLORA_SYS_AUDIO"));
}

// The splash says what the boot waits for, in the interface language, and
// again in the other one after a switch; once the outcome is shown, a switch
// no longer touches it.
TEST_F(ShellTest, TheSplashSaysWhatTheBootWaitsFor) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "config.yaml", "locale: zh-CN\n");
    ScopedEnv sw("QUILLORA_STANDIN", "backend:late=1.5");
    const auto line = [](shell::Awaited what, bool chinese) {
        return manifest::splash_line_script(shell::splash_line(what, chinese));
    };
    start();
    ASSERT_TRUE(eventually([&] {
        auto lines = splash_lines();
        return !lines.empty() && lines.back() == line(shell::Awaited::Backend, true);
    })) << desktop_log();
    EXPECT_EQ(splash_lines().front(), line(shell::Awaited::AudioAndVectorStore, true));
    EXPECT_NE(line(shell::Awaited::Backend, true).find("正在等待后端服务"), std::string::npos);
    ASSERT_TRUE(driver_->invoke(call(app_->builtin_origin(), true, locale("en"))));
    EXPECT_EQ(splash_lines().back(), line(shell::Awaited::Backend, false));

    ASSERT_TRUE(wait_boot());
    const auto told = splash_lines().size();
    ASSERT_TRUE(driver_->invoke(call(app_->builtin_origin(), true, locale("zh-CN"))));
    EXPECT_EQ(splash_lines().size(), told);
}

// The failure page as the shell sends it with HOME set to the test's home.
std::string failure_page(FailureKind kind, std::string_view message) {
    return manifest::failure_page_script(message, "~/" + data_dir_in("").string() + "/logs/",
                                         manifest::failure_page_labels(kind, false));
}

struct FailureCase {
    const char* name;
    FailureKind kind;                         // what the page's sentence says
    const char* switches;                     // QUILLORA_STANDIN
    std::function<void(ShellTest&)> arrange;  // before start
    std::function<std::string(ShellTest&)> expected_message;
    std::size_t children_started;
    bool log_lost = false;  // the desktop log itself cannot be written
    platform::headless::Options backend = {};
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string last_non_blank_line(const std::filesystem::path& path) {
    std::istringstream in(read_file(path));
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    return last;
}

class BootFailure : public ShellTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootFailure, IsLoggedShownAndLeavesTheShellRunning) {
    const auto& c = GetParam();
    ScopedEnv sw("QUILLORA_STANDIN", c.switches[0] ? std::optional<std::string>(c.switches) : std::nullopt);
    if (c.arrange) c.arrange(*this);
    auto options = fast_options();
    options.qdrant = {1500ms, 100ms};
    options.backend = {2s, 250ms};
    start(options, c.backend);
    ASSERT_TRUE(wait_boot());

    const std::string message = c.expected_message(*this);
    auto log = desktop_log();
    if (c.log_lost)
        EXPECT_EQ(log, "");
    else
        EXPECT_NE(log.find("ERROR " + message + "\n"), std::string::npos) << log;
    auto window = main_window();
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0], failure_page(c.kind, message));

    // The shell keeps running with what it started; exit stops it.
    EXPECT_FALSE(loop_ended_);
    auto pids = registered_pids();
    EXPECT_EQ(pids.size(), c.children_started);
    EXPECT_EQ(stop(), 0);
    for (int pid : pids) EXPECT_FALSE(process_running(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BootFailure,
    ::testing::Values(FailureCase{"DataDirectory", FailureKind::DataFolder, "",
                                  [](ShellTest& t) {
                                      // HOME is a file: the data directory cannot be made below it.
                                      write_file(t.home_.path() / "file", "x");
                                      ::setenv("HOME", (t.home_.path() / "file").c_str(), 1);
                                  },
                                  [](ShellTest& t) {
                                      return data_dir_in(t.home_.path() / "file").string() + ": " +
                                             system_error_text(ENOTDIR);
                                  },
                                  0, true},
                      FailureCase{
                          "PidFile", FailureKind::DataFolder, "",
                          [](ShellTest& t) { std::filesystem::create_directories(t.data_dir() / "instance.pid"); },
                          [](ShellTest& t) {
                              return (t.data_dir() / "instance.pid").string() + ": " + system_error_text(EISDIR);
                          },
                          0},
                      FailureCase{"VectorStoreMissing", FailureKind::VectorStore, "",
                                  [](ShellTest& t) {
                                      ::setenv("QUILLORA_DESKTOP_RESOURCES", (t.home_.path() / "nowhere").c_str(), 1);
                                  },
                                  [](ShellTest& t) {
                                      return "qdrant missing: " + (t.home_.path() / "nowhere" / "qdrant").string();
                                  },
                                  0},
                      FailureCase{"VectorStoreExitsWithAReason", FailureKind::VectorStore, "qdrant:exit", nullptr,
                                  [](ShellTest& t) {
                                      return "Qdrant exited with status 3 before it became ready on 127.0.0.1:" +
                                             port_of(t.desktop_log(), "qdrant_http") +
                                             " (stand-in qdrant: exiting as asked)";
                                  },
                                  2},
                      FailureCase{"ResourceDirectory", FailureKind::Resources, "",
                                  [](ShellTest&) { ::unsetenv("QUILLORA_DESKTOP_RESOURCES"); },
                                  [](ShellTest&) { return std::string("no resource directory here"); }, 0, false,
                                  platform::headless::Options{
                                      .resource_dir = std::unexpected(std::string("no resource directory here"))}},
                      FailureCase{"VectorStoreSilent", FailureKind::VectorStore, "qdrant:never-listen", nullptr,
                                  [](ShellTest& t) {
                                      // The last thing it printed is the best reason we have.
                                      auto detail = last_non_blank_line(t.data_dir() / "logs" / "qdrant.log");
                                      return "Qdrant did not become ready on 127.0.0.1:" +
                                             port_of(t.desktop_log(), "qdrant_http") + " (" + detail + ")";
                                  },
                                  2},
                      // Accepting connections is not answering: a stopped or stuck server is not ready.
                      FailureCase{"VectorStoreListensButNeverAnswers", FailureKind::VectorStore, "qdrant:mute", nullptr,
                                  [](ShellTest& t) {
                                      return "Qdrant did not become ready on 127.0.0.1:" +
                                             port_of(t.desktop_log(), "qdrant_http") + " (" +
                                             last_non_blank_line(t.data_dir() / "logs" / "qdrant.log") + ")";
                                  },
                                  2},
                      FailureCase{"BackendMissing", FailureKind::Backend, "",
                                  [](ShellTest& t) {
                                      auto r = t.home_.path() / "res";
                                      std::filesystem::create_directories(r);
                                      for (auto name : {"app", "qdrant", "quillora-sysaudio"})
                                          std::filesystem::create_symlink(standin_resources() / name, r / name);
                                      ::setenv("QUILLORA_DESKTOP_RESOURCES", r.c_str(), 1);
                                  },
                                  [](ShellTest& t) {
                                      return "python missing: " +
                                             (t.home_.path() / "res" / "python" / "bin" / "python3").string();
                                  },
                                  2},
                      FailureCase{"BackendExitsAtOnce", FailureKind::Backend, "backend:exit", nullptr,
                                  [](ShellTest& t) {
                                      return "backend exited with status 3 before it became ready at "
                                             "http://127.0.0.1:" +
                                             port_of(t.desktop_log(), "api") +
                                             "/health (stand-in backend: exiting as asked)";
                                  },
                                  3},
                      FailureCase{"BackendWithoutDesktopMarker", FailureKind::Backend, "backend:no-marker", nullptr,
                                  [](ShellTest& t) {
                                      return "backend did not become ready at http://127.0.0.1:" +
                                             port_of(t.desktop_log(), "api") +
                                             "/health (last answer HTTP 200 without desktop:true; need desktop:true, "
                                             "not Docker)";
                                  },
                                  3},
                      // The details say what it answered, so a backend still preparing is told from a wrong one.
                      FailureCase{"BackendUnavailable", FailureKind::Backend, "backend:unavailable", nullptr,
                                  [](ShellTest& t) {
                                      return "backend did not become ready at http://127.0.0.1:" +
                                             port_of(t.desktop_log(), "api") + "/health (last answer HTTP 503)";
                                  },
                                  3}),
    [](const auto& info) { return std::string(info.param.name); });

// A search path with only the named system tools on it (and, for the
// broken case, a curl that may not be executed): a tool the boot cannot
// start fails it at once, naming the tool, however long the probes would
// have waited.
struct ToolCase {
    const char* name;
    std::vector<const char*> tools;
    bool broken_curl;
    const char* message;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class MissingTool : public ShellTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(MissingTool, FailsTheBootAtOnceNamingIt) {
    const auto& c = GetParam();
    TempDir bin;
    for (const char* tool : c.tools) {
        auto found = find_on_search_path(tool);
        ASSERT_TRUE(found.has_value()) << tool;
        std::filesystem::create_symlink(*found, bin.path() / tool);
    }
    if (c.broken_curl) {
        write_file(bin.path() / "curl", "#!/bin/sh\n");
        std::filesystem::permissions(bin.path() / "curl", std::filesystem::perms::owner_read);
    }
    // kill and ps judge an instance file: here one a copy left behind.
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "instance.pid", std::to_string(ended_pid()));
    ScopedEnv path("PATH", bin.path().string());
    auto options = fast_options();
    options.backend = kDesktopHealthTiming;  // minutes, were the probes to run
    start(options);
    ASSERT_TRUE(wait_boot(15s));

    const std::string message = c.message;
    EXPECT_NE(desktop_log().find("ERROR " + message + "\n"), std::string::npos) << desktop_log();
    auto window = main_window();
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0], failure_page(FailureKind::ToolMissing, message));
    EXPECT_TRUE(registered_pids().empty());
    EXPECT_EQ(stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingTool,
    ::testing::Values(
        ToolCase{"NoCurl", {"kill", "ps"}, false, "curl not found on the search path (needed to probe the services)"},
        ToolCase{"CurlNotExecutable",
                 {"kill", "ps"},
                 true,
                 "curl on the search path is not executable (needed to probe the services)"},
        ToolCase{
            "NoPs", {"kill", "curl"}, false, "ps not found on the search path (needed to recognise a running copy)"},
        ToolCase{
            "NoKill", {"ps", "curl"}, false, "kill not found on the search path (needed to recognise a running copy)"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no instance file there is no owner to judge: kill and ps are not needed.
TEST_F(ShellTest, AFirstLaunchNeedsNeitherKillNorPs) {
    TempDir bin;
    auto curl = find_on_search_path("curl");
    ASSERT_TRUE(curl.has_value());
    std::filesystem::create_symlink(*curl, bin.path() / "curl");
    ScopedEnv path("PATH", bin.path().string());
    start();
    ASSERT_TRUE(wait_boot());
    EXPECT_NE(desktop_log().find("\nready http://127.0.0.1:"), std::string::npos) << desktop_log();
    EXPECT_EQ(stop(), 0);
}

TEST_F(ShellTest, AudioServiceThatExitsIsLoggedAtOnceAndTheBootGoesOn) {
    ScopedEnv sw("QUILLORA_STANDIN", "sysaudio:exit");
    auto options = fast_options();
    options.sysaudio = {std::chrono::seconds(60), 80ms};  // only its exit can end this wait in time
    start(options);
    ASSERT_TRUE(wait_boot());
    auto log = desktop_log();
    EXPECT_NE(log.find("sysaudio exited with status 3 before it became ready at http://127.0.0.1:" +
                       port_of(log, "sysaudio") + "/health (stand-in sysaudio: exiting as asked)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nready http://127.0.0.1:"), std::string::npos) << log;
}

// Someone else takes a port between its choice and our service binding it
// ("late" holds the service back): that process's answers must not count.
struct ForeignCase {
    const char* name;
    const char* switches;
    const char* port_key;
    // Empty: the service ends, so it is started once more on a port chosen
    // again, and the boot reaches ready there.
    std::function<std::string(ShellTest&, const std::string& port)> expected_message;
    const char* service = "";  // as the retry's log line names it
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignListener : public ShellTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignListener, IsNeverTakenForOurService) {
    const auto& c = GetParam();
    ScopedEnv sw("QUILLORA_STANDIN", c.switches);
    auto options = fast_options();
    options.qdrant = {3s, 100ms};
    options.backend = {3s, 250ms};
    start(options);
    std::string port;
    ASSERT_TRUE(eventually([&] { return (port = port_of(desktop_log(), c.port_key)) != "?"; }));
    // An answer with everything a probe looks for.
    LoopbackHttpServer foreign(static_cast<std::uint16_t>(std::stoi(port)));
    foreign.set("/health", {200, R"({"status":"ok","desktop":true})", 0ms, ""});
    ASSERT_TRUE(wait_boot());

    auto log = desktop_log();
    if (!c.expected_message) {
        EXPECT_NE(
            log.find(std::string(c.service) + " port " + port + " was taken by another process; starting it again on "),
            std::string::npos)
            << log;
        EXPECT_NE(log.find("\nready http://127.0.0.1:"), std::string::npos) << log;
        if (std::string(c.port_key) == "api") {
            EXPECT_EQ(log.find("\nready http://127.0.0.1:" + port + "/"), std::string::npos) << log;
        }
        return;
    }
    EXPECT_EQ(log.find("\nready "), std::string::npos) << log;
    const std::string message = c.expected_message(*this, port);
    EXPECT_NE(log.find("ERROR " + message + "\n"), std::string::npos) << log;
    auto window = main_window();
    ASSERT_EQ(window.scripts.size(), 1u);
    const bool backend = std::string_view(c.port_key) == "api";
    EXPECT_EQ(window.scripts[0], failure_page(backend ? FailureKind::Backend : FailureKind::VectorStore, message));
}

std::string log_line(ShellTest& t, const char* file) { return last_non_blank_line(t.data_dir() / "logs" / file); }

INSTANTIATE_TEST_SUITE_P(Table, ForeignListener,
                         ::testing::Values(
                             // Our service then fails to bind and exits: that ends the wait, and
                             // it starts once more on a port chosen again.
                             ForeignCase{"BackendPort", "backend:late=1", "api", {}, "backend"},
                             ForeignCase{"VectorStorePort", "qdrant:late=1", "qdrant_http", {}, "Qdrant"},
                             // Our service never claims the port: the limit ends the wait.
                             ForeignCase{"BackendPortNeverClaimed", "backend:never-listen", "api",
                                         [](ShellTest&, const std::string& port) {
                                             return "backend did not become ready at http://127.0.0.1:" + port +
                                                    "/health (last answer HTTP 200 with desktop:true, from a "
                                                    "process Quillora did not start)";
                                         }},
                             ForeignCase{"VectorStorePortNeverClaimed", "qdrant:never-listen", "qdrant_http",
                                         [](ShellTest& t, const std::string& port) {
                                             return "Qdrant did not become ready on 127.0.0.1:" + port + " (" +
                                                    log_line(t, "qdrant.log") + ")";
                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that reads its input to the end (as ffmpeg does without
// -nostdin) reads the null device, never the shell's own input: here an open
// pipe, which would hold it for ever (a terminal would stop it, and with it
// everyone in its process group).
TEST_F(ShellTest, AServiceReadsNothingOfTheShellsInput) {
    auto input = make_pipe();
    ASSERT_TRUE(input);
    const UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(saved);
    ASSERT_EQ(::dup2(input->read_end.get(), 0), 0);
    struct Restore {
        int saved;
        ~Restore() { ::dup2(saved, 0); }
    } restore{saved.get()};
    ScopedEnv sw("QUILLORA_STANDIN", "backend:read-stdin");
    auto options = fast_options();
    options.backend = {3s, 100ms};
    start(options);
    ASSERT_TRUE(wait_boot());
    EXPECT_NE(desktop_log().find("\nready "), std::string::npos) << desktop_log();
    EXPECT_NE(read_file(data_dir() / "logs/backend.log").find("read 0 bytes of standard input"), std::string::npos);
}

TEST_F(ShellTest, AServiceThatEndsAfterReadyIsReportedAndExitReportsNone) {
    start();
    ASSERT_TRUE(wait_boot());
    const std::string backend_line = log_line(*this, "backend.log");
    const std::string sysaudio_line = log_line(*this, "sysaudio.log");

    // Optional: a log line, the page stays.
    ASSERT_TRUE(signal_process(standin_pid("sysaudio"), SIGKILL));
    const std::string sysaudio_gone = "sysaudio was ended by signal 9 while running (" + sysaudio_line + ")";
    EXPECT_TRUE(eventually([&] { return desktop_log().find(sysaudio_gone + "\n") != std::string::npos; }))
        << desktop_log();
    EXPECT_EQ(main_window().scripts.size(), 1u);

    // Required: the window shows why.
    ASSERT_TRUE(signal_process(standin_pid("backend"), SIGKILL));
    const std::string backend_gone = "backend was ended by signal 9 while running (" + backend_line + ")";
    EXPECT_TRUE(eventually([&] { return desktop_log().find("ERROR " + backend_gone + "\n") != std::string::npos; }))
        << desktop_log();
    EXPECT_TRUE(eventually([&] { return main_window().scripts.size() == 2u; }));
    auto scripts = main_window().scripts;
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], failure_page(FailureKind::ServiceStopped, backend_gone));

    // Exit kills the vector store; that is no death to report.
    const auto qdrant = standin_pid("qdrant");
    ASSERT_TRUE(qdrant.has_value());
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(process_running(*qdrant));
    std::this_thread::sleep_for(500ms);  // more than one look of the watch
    EXPECT_EQ(desktop_log().find("Qdrant"), std::string::npos) << desktop_log();
}

}  // namespace
}  // namespace quillora::test
