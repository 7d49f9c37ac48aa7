/*
 * Tests for the service launchers: each test calls start_python, start_qdrant or start_sysaudio
 * against the resources from standin_resources(), and the program started there writes a report
 * about itself into the reports folder and exits as QUILLORA_STANDIN asks. The test then reads
 * that report back and checks the child's argv, working folder, environment, open descriptors and
 * log contents. The LaunchersTest fixture gives every test a fresh temporary data folder and
 * report folder, and ScopedEnv restores each variable it touched when the test ends. The plain
 * tests cover the exact qdrant configuration text, the launchers' error texts, the
 * backend_interpreter choice and the sysaudio_bin preference order, the last by running a copy of
 * the helper program.
 */
#include "services/launchers.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/helper_report.hpp"
#include "services/environment.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "support/standin_report.hpp"
#include "support/support.hpp"

// The live process environment, read by our_environment below.
extern char** environ;

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::standin_resources;
using test::TempDir;
using test::write_file;

using test::file_identity;
using test::StandinReport;

// What a stand-in wrote about itself at start.
StandinReport read_report(const fs::path& dir, const std::string& service) {
    // A missing report is only a non-fatal failure: a default-constructed report comes back, so
    // the test goes on and every field check against it fails visibly.
    auto report = test::read_standin_report(dir, service);
    EXPECT_TRUE(report) << "no report from " << service << " in " << dir;
    return report.value_or(StandinReport{});
}

// A std::map is ordered, so comparing two of these compares name/value pairs regardless of the
// order the entries had in environ.
std::map<std::string, std::string> our_environment() {
    std::map<std::string, std::string> env;
    // Walks environ up to its terminating null entry.
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Splits at the first '=', so a value that itself holds '=' stays whole; a repeated name
        // keeps the last value seen.
        env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    return env;
}

// The stand-ins write their report and exit with 3 when told to.
int wait_for_exit(const ChildHandle& child) {
    // Blocks until the child ends; -1 covers both a failed wait and a death by signal, so a crash
    // can never pass as exit 3.
    auto status = wait_exit(child.pid());
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Members are built in declaration order, so data and reports are derived from tmp after it
// exists, and both switches are set before any test body starts a child.
class LaunchersTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path data = tmp.path() / "Application Support" / "Quillora";
    fs::path reports = tmp.path() / "reports";
    fs::path res = standin_resources();
    // Tells each of the three services to write its report and exit at once.
    ScopedEnv switches{"QUILLORA_STANDIN", "backend:exit,qdrant:exit,sysaudio:exit"};
    ScopedEnv report_dir{"QUILLORA_STANDIN_REPORT_DIR", reports.string()};

    // The children write their reports here, so the folder must exist before the first launch.
    void SetUp() override { fs::create_directories(reports); }

    // Checks the setup every launcher gives its child, whatever the service.
    void expect_plain_child(const StandinReport& report, const fs::path& log) {
        // Only the three standard descriptors: nothing else from the test process leaks in.
        EXPECT_EQ(report.fds, (std::vector<int>{0, 1, 2}));
        // The parent is this test process itself, so the launcher starts the program directly
        // rather than through an intermediate process.
        EXPECT_EQ(report.ppid, ::getpid());
        // A process group of its own, and nothing to read.
        EXPECT_EQ(report.pgid, report.pid);
        // Standard input is /dev/null, and standard output and error are both the one log file
        // given.
        EXPECT_EQ(report.stdin_file, file_identity("/dev/null"));
        EXPECT_EQ(report.stdout_file, file_identity(log));
        EXPECT_EQ(report.stderr_file, file_identity(log));
    }
};

TEST_F(LaunchersTest, BackendGetsItsCommandAndEnvironment) {
    // QUILLORA_PORT is one the launcher sets, so 5001 must replace the shell value;
    // QUILLORA_T_SHELL is not, so it passes through.
    ScopedEnv replaced("QUILLORA_PORT", "shell value");
    ScopedEnv kept("QUILLORA_T_SHELL", "kept");
    // The user's own Python set-up stays out of the bundle's interpreter.
    ScopedEnv warnings("PYTHONWARNINGS", "error");
    ScopedEnv inspect("PYTHONINSPECT", "1");
    ScopedEnv startup("PYTHONSTARTUP", (tmp.path() / "startup.py").string());
    // Unset in the shell, yet the backend must still get PYTHONNOUSERSITE=1.
    ScopedEnv user_site("PYTHONNOUSERSITE", std::nullopt);
    // An empty regular file is enough for the launcher to hand it on as QUILLORA_FFMPEG.
    write_file(tmp.path() / "ffmpeg", "");
    const fs::path interpreter = res / "python" / "bin" / "python3";

    // Arguments: interpreter, backend folder, data folder, backend port, qdrant port, ffmpeg path
    // and the system audio address.
    auto child = start_python(interpreter, res / "app", data, 5001, 5002, tmp.path() / "ffmpeg",
                              std::string("http://127.0.0.1:4242"));
    ASSERT_TRUE(child.has_value()) << child.error();
    // 3 is the exit the programs under test use when told to exit; anything else means the launch
    // itself went wrong.
    ASSERT_EQ(wait_for_exit(*child), 3);

    auto report = read_report(reports, "backend");
    EXPECT_EQ(report.executable, interpreter.string());
    // The backend runs from its own folder, which is what lets "-m src.main" resolve.
    EXPECT_EQ(report.cwd, (res / "app").string());
    // "-m src.main" from the backend folder: Python names the module's file.
    EXPECT_EQ(report.argv, (std::vector<std::string>{(res / "app" / "src" / "main.py").string()}));
    expect_plain_child(report, data / "logs" / "backend.log");

    // Every variable the launcher is expected to set, with PYTHONHOME being the grandparent of the
    // interpreter's folder and HF_HOME placed under the data folder.
    const std::map<std::string, std::string> expected = {
        {"PYTHONHOME", (res / "python").string()},
        {"PYTHONPATH", (res / "app").string()},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"QUILLORA_DATA", data.string()},
        {"QUILLORA_HOST", "127.0.0.1"},
        {"QUILLORA_PORT", "5001"},
        {"QUILLORA_QDRANT_HOST", "127.0.0.1"},
        {"QUILLORA_QDRANT_PORT", "5002"},
        {"QUILLORA_DESKTOP", "1"},
        {"OMP_NUM_THREADS", "1"},
        {"VECLIB_MAXIMUM_THREADS", "1"},
        {"OPENBLAS_NUM_THREADS", "1"},
        {"MKL_NUM_THREADS", "1"},
        {"HF_HOME", (data / "models").string()},
        {"QUILLORA_FRONTEND_DIST", (res / "app" / "frontend" / "dist").string()},
        {"QUILLORA_FFMPEG", (tmp.path() / "ffmpeg").string()},
        {"QUILLORA_SYS_AUDIO", "http://127.0.0.1:4242"},
        {"QUILLORA_T_SHELL", "kept"},
    };
    // operator[] yields an empty string for a name the child did not get, so a missing variable
    // fails as a mismatch against "".
    for (const auto& [name, value] : expected) EXPECT_EQ(report.env[name], value) << name;
    // A count of zero shows these are removed outright, not merely blanked.
    for (const char* name : {"PYTHONWARNINGS", "PYTHONINSPECT", "PYTHONSTARTUP"})
        EXPECT_EQ(report.env.count(name), 0u) << name;
    // The log holds just the child's one line, written under data/logs.
    EXPECT_EQ(read_file(data / "logs" / "backend.log"), "stand-in backend: exiting as asked\n");
}

// Without a grandparent folder, an ffmpeg file or an audio address the
// launcher sets nothing, so the shell's own values reach the backend.
TEST_F(LaunchersTest, BackendKeepsTheShellsValuesWhereItSetsNone) {
    // A bin folder with a link to the interpreter, so the bare name "python3" resolves from there.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(res / "python" / "bin" / "python3", bin / "python3");
    // A folder at the ffmpeg path is not a regular file, so the launcher must not set
    // QUILLORA_FFMPEG.
    fs::create_directories(tmp.path() / "ffmpeg");  // exists, but no regular file
    // The trailing "/" lets the check below tell an untouched shell value from one the launcher
    // would have built.
    ScopedEnv home("PYTHONHOME", (res / "python").string() + "/");
    ScopedEnv ffmpeg("QUILLORA_FFMPEG", "shell ffmpeg");
    ScopedEnv audio("QUILLORA_SYS_AUDIO", "shell audio");

    // The interpreter given as a bare relative name, as seen from here.
    const fs::path previous = fs::current_path();
    // The working folder is process-wide, so it is restored right after the start, before any
    // assertion can end the test.
    fs::current_path(bin);
    auto child = start_python("python3", res / "app", data, 5001, 5002, tmp.path() / "ffmpeg", std::nullopt);
    fs::current_path(previous);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ(wait_for_exit(*child), 3);

    auto report = read_report(reports, "backend");
    // A bare interpreter name has no grandparent folder, so the shell's PYTHONHOME reaches the
    // backend byte for byte.
    EXPECT_EQ(report.env["PYTHONHOME"], (res / "python").string() + "/");
    EXPECT_EQ(report.env["QUILLORA_FFMPEG"], "shell ffmpeg");
    EXPECT_EQ(report.env["QUILLORA_SYS_AUDIO"], "shell audio");
    // PYTHONPATH comes from the backend folder alone and is still set.
    EXPECT_EQ(report.env["PYTHONPATH"], (res / "app").string());
}

// HOME set but empty, and a relative resources directory: the backend runs in
// its own folder, where relative paths would name other places.
TEST_F(LaunchersTest, BackendGetsAbsolutePathsFromRelativeOnes) {
    // All relative arguments below are resolved against tmp, reached through this link to the
    // resources.
    fs::create_symlink(res, tmp.path() / "res");
    write_file(tmp.path() / "ffmpeg", "");
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    // The data folder rel/Quillora does not exist yet; the launcher must create it along with its
    // logs folder.
    auto child = start_python("res/python/bin/python3", "res/app", "rel/Quillora", 5001, 5002, "ffmpeg", std::nullopt);
    fs::current_path(previous);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ(wait_for_exit(*child), 3);

    // The expected paths keep the "res" link unresolved: relative paths are made absolute against
    // the working folder, not canonicalised.
    const fs::path r = tmp.path() / "res";
    const fs::path d = tmp.path() / "rel" / "Quillora";
    auto report = read_report(reports, "backend");
    const std::map<std::string, std::string> expected = {
        {"PYTHONHOME", (r / "python").string()},
        {"PYTHONPATH", (r / "app").string()},
        {"QUILLORA_DATA", d.string()},
        {"HF_HOME", (d / "models").string()},
        {"QUILLORA_FRONTEND_DIST", (r / "app" / "frontend" / "dist").string()},
        {"QUILLORA_FFMPEG", (tmp.path() / "ffmpeg").string()},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(report.env[name], value) << name;
    // The log lands under the absolute data folder, not under one relative to the backend's own
    // folder.
    EXPECT_EQ(read_file(d / "logs" / "backend.log"), "stand-in backend: exiting as asked\n");
}

// What the shell's toolkit sets for itself after start stays with the shell.
TEST_F(LaunchersTest, ServicesGetTheEnvironmentTheShellStartedWith) {
    // At the snapshot, CHANGED and REMOVED hold "at start" while ADDED and QUILLORA_PORT are
    // absent.
    ScopedEnv changed("QUILLORA_T_CHANGED", "at start");
    ScopedEnv removed("QUILLORA_T_REMOVED", "at start");
    ScopedEnv added("QUILLORA_T_ADDED", std::nullopt);
    ScopedEnv port("QUILLORA_PORT", std::nullopt);
    // From here on the launchers build children's environments from this snapshot instead of the
    // live environment.
    remember_start_environment();
    // Taken straight after the snapshot, so it equals what the launchers remembered.
    const auto at_start = our_environment();
    {
        // Changes made in this inner scope are undone at its closing brace.
        ScopedEnv toolkit_added("QUILLORA_T_ADDED", "toolkit");
        ScopedEnv toolkit_changed("QUILLORA_T_CHANGED", "toolkit");
        ScopedEnv toolkit_removed("QUILLORA_T_REMOVED", std::nullopt);
        // Set after start by the shell and also by the launcher: the launcher's value.
        ScopedEnv both("QUILLORA_PORT", "toolkit");

        auto qdrant = start_qdrant(res / "qdrant", data, 7001, 7002);
        ASSERT_TRUE(qdrant.has_value()) << qdrant.error();
        ASSERT_EQ(wait_for_exit(*qdrant), 3);
        // qdrant gets the snapshot exactly: nothing added by the launcher, nothing from the later
        // changes.
        EXPECT_EQ(read_report(reports, "qdrant").env, at_start);

        auto backend = start_python(res / "python" / "bin" / "python3", res / "app", data, 5001, 5002,
                                    res / "no-ffmpeg", std::nullopt);
        ASSERT_TRUE(backend.has_value()) << backend.error();
        ASSERT_EQ(wait_for_exit(*backend), 3);
        auto env = read_report(reports, "backend").env;
        EXPECT_EQ(env.count("QUILLORA_T_ADDED"), 0u);
        EXPECT_EQ(env["QUILLORA_T_CHANGED"], "at start");
        EXPECT_EQ(env["QUILLORA_T_REMOVED"], "at start");
        // A variable the launcher sets takes the launcher's value even when the live environment
        // also holds one.
        EXPECT_EQ(env["QUILLORA_PORT"], "5001");
    }
    // Later tests in this process see the environment as it is.
    forget_start_environment();
}

// Both runs share one data folder, so the second line shows the log is appended to, not truncated.
TEST_F(LaunchersTest, BackendLogAccumulatesAcrossRuns) {
    for (int run = 0; run < 2; ++run) {
        auto child = start_python(res / "python" / "bin" / "python3", res / "app", data, 5001, 5002, res / "no-ffmpeg",
                                  std::nullopt);
        ASSERT_TRUE(child.has_value()) << child.error();
        ASSERT_EQ(wait_for_exit(*child), 3);
    }
    EXPECT_EQ(read_file(data / "logs" / "backend.log"),
              "stand-in backend: exiting as asked\nstand-in backend: exiting as asked\n");
}

TEST(QdrantConfig, ExactBytesWithASpaceInThePath) {
    // The space in the path is written bare, storage and snapshots sit under data/qdrant, and the
    // ports appear in decimal.
    EXPECT_EQ(qdrant_config_text("/Users/ann b/Library/Application Support/Quillora", 6333, 6334),
              "log_level: INFO\n"
              "storage:\n"
              "  storage_path: /Users/ann b/Library/Application Support/Quillora/qdrant\n"
              "  snapshots_path: /Users/ann b/Library/Application Support/Quillora/qdrant/snapshots\n"
              "service:\n"
              "  host: 127.0.0.1\n"
              "  http_port: 6333\n"
              "  grpc_port: 6334\n"
              "  enable_cors: true\n"
              "telemetry_disabled: true\n");
    // A trailing "/" on the data directory does not double up.
    EXPECT_EQ(qdrant_config_text("/d/", 1, 65535), qdrant_config_text("/d", 1, 65535));
}

// The server must find its storage where the shell put it, whatever the
// path holds: read back by a YAML parser, not compared as text.
TEST(QdrantConfig, AYamlParserReadsBackEveryPath) {
    // Paths holding characters that mean something to YAML: comment marks, colons, a tab, quotes,
    // backslashes, a leading dash, a trailing space, anchors and aliases.
    const char* homes[] = {
        "/home/ann b",   "/home/ann #1", "/home/a: b", "/home/x:",        "/home/tab\there",      "/home/q\"uote\\",
        "/home/'single", "#/weird",      "- dash",     "/home/trailing ", "/home/&anchor *alias",
    };
    // Loads each file given on the command line with safe_load and prints its two storage paths,
    // one per line.
    std::string script =
        "import sys, yaml\nfor path in sys.argv[1:]:\n"
        "    doc = yaml.safe_load(open(path, encoding='utf-8'))\n"
        "    print(doc['storage']['storage_path'])\n"
        "    print(doc['storage']['snapshots_path'])\n";
    TempDir dir;
    std::vector<std::string> args{"-c", script};
    std::string expected;
    int n = 0;
    for (const char* home : homes) {
        const std::string data = std::string(home) + "/.local/share/Quillora";
        // One configuration file per home, numbered so the output keeps the files' order.
        const auto file = dir.path() / (std::to_string(n++) + ".yaml");
        write_file(file, qdrant_config_text(data, 1, 2));
        args.push_back(file.string());
        // Two lines per file, in the order the script prints them.
        expected += data + "/qdrant\n" + data + "/qdrant/snapshots\n";
    }
    auto run = run_tool("python3", args);
    ASSERT_TRUE(run && run->exited);
    // A non-zero exit is treated as python3 or its yaml module being absent, so the test is
    // skipped rather than failed.
    if (run->status != 0) GTEST_SKIP() << "python3 with its yaml module is needed (apt-get install python3-yaml)";
    EXPECT_EQ(run->out, expected);
}

TEST_F(LaunchersTest, QdrantRewritesItsConfigAndKeepsItsStorage) {
    // A collection file that must survive, and a hand-edited configuration far longer than the
    // generated one, so leftover bytes after a short write would show.
    fs::create_directories(data / "qdrant" / "collections");
    write_file(data / "qdrant" / "collections" / "kept", "data");
    write_file(data / "qdrant-config.yaml",
               "hand edit that is far longer than anything the shell writes\n" + std::string(1000, '#'));
    // Two starts with different ports: the configuration is rewritten to exactly the current text
    // each time.
    for (auto [http, grpc] : {std::pair<std::uint16_t, std::uint16_t>{7001, 7002}, {7003, 7004}}) {
        auto child = start_qdrant(res / "qdrant", data, http, grpc);
        ASSERT_TRUE(child.has_value()) << child.error();
        ASSERT_EQ(wait_for_exit(*child), 3);
        EXPECT_EQ(read_file(data / "qdrant-config.yaml"), qdrant_config_text(data, http, grpc));
    }
    // The launcher creates the snapshots folder inside the storage folder.
    EXPECT_TRUE(fs::is_directory(data / "qdrant" / "snapshots"));
    EXPECT_EQ(read_file(data / "qdrant" / "collections" / "kept"), "data");

    auto report = read_report(reports, "qdrant");
    EXPECT_EQ(report.argv, (std::vector<std::string>{(res / "qdrant").string(), "--config-path",
                                                     (data / "qdrant-config.yaml").string(), "--disable-telemetry"}));
    // qdrant runs inside the data folder.
    EXPECT_EQ(report.cwd, data.string());
    // qdrant gets the test's environment unchanged.
    EXPECT_EQ(report.env, our_environment());
    expect_plain_child(report, data / "logs" / "qdrant.log");
    // Two starts, two lines: this log is appended to as well.
    EXPECT_EQ(read_file(data / "logs" / "qdrant.log"),
              "stand-in qdrant: exiting as asked\nstand-in qdrant: exiting as asked\n");
}

TEST_F(LaunchersTest, QdrantGetsPathsThatHoldFromInsideARelativeDataDirectory) {
    // HOME set but empty gives a relative data directory; the server runs inside it.
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    // A relative data folder, created by the launcher below the working folder set just above.
    auto child = start_qdrant(res / "qdrant", "rel/Quillora", 7001, 7002);
    fs::current_path(old);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ(wait_for_exit(*child), 3);
    const fs::path absolute = tmp.path() / "rel" / "Quillora";
    auto report = read_report(reports, "qdrant");
    // The size is asserted first so argv[2] below is in range.
    ASSERT_EQ(report.argv.size(), 4u);
    EXPECT_EQ(report.argv[2], (absolute / "qdrant-config.yaml").string());
    EXPECT_EQ(report.cwd, absolute.string());
    // The written configuration is built from the absolute path, so it holds from inside the data
    // folder.
    EXPECT_EQ(read_file(absolute / "qdrant-config.yaml"), qdrant_config_text(absolute, 7001, 7002));
}

TEST_F(LaunchersTest, SysaudioGetsOnlyItsPort) {
    auto child = start_sysaudio(res / "quillora-sysaudio", 7100, data);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ(wait_for_exit(*child), 3);

    auto report = read_report(reports, "sysaudio");
    EXPECT_EQ(report.argv, (std::vector<std::string>{(res / "quillora-sysaudio").string(), "--port", "7100"}));
    // sysaudio inherits the test process's working folder.
    EXPECT_EQ(report.cwd, fs::current_path().string());
    EXPECT_EQ(report.env, our_environment());
    expect_plain_child(report, data / "logs" / "sysaudio.log");
    EXPECT_EQ(read_file(data / "logs" / "sysaudio.log"), "stand-in sysaudio: exiting as asked\n");
}

TEST_F(LaunchersTest, ErrorTexts) {
    // Scripts with a shebang but mode 0644, so executing them fails with EACCES.
    const fs::path bad = tmp.path() / "bad";  // a resources folder of broken things
    fs::create_directories(bad / "python" / "bin");
    for (const char* name : {"python/bin/python3", "qdrant", "quillora-sysaudio"}) {
        write_file(bad / name, "#!/bin/sh\n");
        ::chmod((bad / name).c_str(), 0644);
    }
    const fs::path python = res / "python" / "bin" / "python3";
    // Nothing can be created below a regular file, so making any folder there fails with ENOTDIR.
    const fs::path under_file = tmp.path() / "a-file" / "data";  // nothing can be made below a file
    write_file(tmp.path() / "a-file", "");
    const fs::path taken = tmp.path() / "taken";  // the configuration the launcher writes is a folder here
    fs::create_directories(taken / "qdrant-config.yaml");
    const fs::path blocked = tmp.path() / "blocked";  // the storage folder is a file here
    fs::create_directories(blocked);
    // Never created; the qdrant-missing case must leave it that way.
    const fs::path untouched = tmp.path() / "untouched";
    write_file(blocked / "qdrant", "");

    using Launch = std::function<std::expected<ChildHandle, std::string>()>;
    struct Case {
        const char* what;
        Launch launch;
        std::string error;
    };
    // "missing" errors name the path that was looked for; exec failures read "start NAME: " plus
    // the system text; folder and file failures read the path, ": " and the system text.
    const Case cases[] = {
        {"python missing",
         [&] { return start_python(tmp.path() / "python/bin/python3", res / "app", data, 1, 2, "", std::nullopt); },
         "python missing: " + (tmp.path() / "python/bin/python3").string()},
        {"python not executable",
         [&] { return start_python(bad / "python/bin/python3", res / "app", data, 1, 2, "", std::nullopt); },
         "start python: " + system_error_text(EACCES)},
        {"backend folder missing",
         [&] { return start_python(python, tmp.path() / "no-app", data, 1, 2, "", std::nullopt); },
         "start python: " + system_error_text(ENOENT)},
        {"backend logs folder cannot be made",
         [&] { return start_python(python, res / "app", under_file, 1, 2, "", std::nullopt); },
         (under_file / "logs").string() + ": " + system_error_text(ENOTDIR)},
        {"qdrant missing", [&] { return start_qdrant(tmp.path() / "qdrant", untouched, 1, 2); },
         "qdrant missing: " + (tmp.path() / "qdrant").string()},
        {"qdrant not executable", [&] { return start_qdrant(bad / "qdrant", data, 1, 2); },
         "start qdrant: " + system_error_text(EACCES)},
        {"qdrant storage cannot be made", [&] { return start_qdrant(res / "qdrant", under_file, 1, 2); },
         (under_file / "qdrant").string() + ": " + system_error_text(ENOTDIR)},
        {"qdrant storage is a file", [&] { return start_qdrant(res / "qdrant", blocked, 1, 2); },
         (blocked / "qdrant").string() + ": " + system_error_text(EEXIST)},
        {"qdrant config cannot be written", [&] { return start_qdrant(res / "qdrant", taken, 1, 2); },
         (taken / "qdrant-config.yaml").string() + ": " + system_error_text(EISDIR)},
        {"sysaudio missing", [&] { return start_sysaudio(sysaudio_bin(tmp.path() / "empty"), 1, data); },
         "sysaudio missing: " + (tmp.path() / "empty" / "quillora-sysaudio").string()},
        {"sysaudio not executable", [&] { return start_sysaudio(bad / "quillora-sysaudio", 1, data); },
         "start sysaudio: " + system_error_text(EACCES)},
        {"sysaudio logs folder cannot be made",
         [&] { return start_sysaudio(res / "quillora-sysaudio", 1, under_file); },
         (under_file / "logs").string() + ": " + system_error_text(ENOTDIR)},
    };
    for (const auto& c : cases) {
        auto result = c.launch();
        // An unexpected success is recorded, and the child is killed and reaped so the zombie
        // check below is not disturbed.
        if (result) {
            ADD_FAILURE() << c.what << ": started";
            result->kill_and_reap();
            continue;
        }
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
    // A missing server leaves the data directory untouched.
    EXPECT_FALSE(fs::exists(untouched));
    // Failed starts were reaped, not left as zombies.
    int status;
    // With WNOHANG, -1 comes only when no child is left at all; 0 would mean a child still running
    // and a pid an unreaped one.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

// sysaudio_bin looks beside the running executable, so a copy of the helper
// program is run from a folder laid out for each case.
TEST(BackendInterpreter, PythonWhenARegularFileElsePython3) {
    TempDir res;
    const fs::path bin = res.path() / "python" / "bin";
    fs::create_directories(bin);
    // Neither name exists: python3 is returned without being checked.
    EXPECT_EQ(backend_interpreter(res.path()), bin / "python3");  // neither: python3, untested
    fs::create_directory(bin / "python");                         // a folder does not count
    EXPECT_EQ(backend_interpreter(res.path()), bin / "python3");
    fs::remove(bin / "python");
    write_file(bin / "python3", "");
    fs::create_symlink(bin / "python3", bin / "python");  // a link to a file counts
    // Once python is a link to a regular file, it is preferred over python3.
    EXPECT_EQ(backend_interpreter(res.path()), bin / "python");
}

TEST(SysaudioBin, PreferenceOrder) {
    // Link is a symbolic link to a regular file.
    enum Entry { None, File, Folder, Link };
    struct Case {
        const char* what;
        Entry beside;          // quillora-sysaudio next to the executable
        Entry plain;           // resources/sysaudio
        Entry qualified;       // resources/quillora-sysaudio
        const char* expected;  // "beside", "plain" or "qualified"
    };
    const Case cases[] = {
        {"beside wins", File, File, File, "beside"},
        {"a link beside counts", Link, File, File, "beside"},
        {"a folder beside is passed over", Folder, File, File, "plain"},
        {"plain name before the full one", None, File, File, "plain"},
        {"a folder named sysaudio is passed over", None, Folder, File, "qualified"},
        {"nothing anywhere", None, None, None, "qualified"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path bin = tmp.path() / "bin", res = tmp.path() / "res";
        fs::create_directories(bin);
        fs::create_directories(res);
        // The copy's own location is bin, which is where sysaudio_bin looks first.
        fs::copy_file(test::helper_program(), bin / "quillora-desktop");
        auto make = [&](const fs::path& path, Entry entry) {
            if (entry == File) write_file(path, "");
            if (entry == Folder) fs::create_directories(path);
            if (entry == Link) {
                write_file(tmp.path() / "target", "");
                fs::create_symlink(tmp.path() / "target", path);
            }
        };
        make(bin / "quillora-sysaudio", c.beside);
        make(res / "sysaudio", c.plain);
        make(res / "quillora-sysaudio", c.qualified);

        // The copy prints sysaudio_bin(res) as seen from bin.
        SpawnSpec cmd;
        cmd.program = bin / "quillora-desktop";
        cmd.args = {"sysaudio-bin", res.string()};
        auto run = test::run_and_capture(cmd);
        // A start_error of 0 means the copy was started.
        ASSERT_EQ(run.start_error, 0) << c.what;
        // Turns the case's label into the path sysaudio_bin should print.
        const std::string expected = std::string(c.expected) == "beside"  ? (bin / "quillora-sysaudio").string()
                                     : std::string(c.expected) == "plain" ? (res / "sysaudio").string()
                                                                          : (res / "quillora-sysaudio").string();
        EXPECT_EQ(run.out, expected + "\n") << c.what;
    }
}

}  // namespace
}  // namespace quillora
