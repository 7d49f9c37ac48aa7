// A toolkit that ends the process itself once told to quit (AppKit's
// terminate: calls exit()) hands the end to the shared core instead: the
// exit events run, then the process ends with their status and without the
// static tear-down that exit() would run under the boot thread's feet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "manifest/manifest.hpp"
#include "platform/core.hpp"
#include "platform/headless/driver.hpp"

namespace quillora::platform {
namespace {

struct TearDownReporter {
    ~TearDownReporter() { std::fputs("static tear-down\n", stderr); }
};

// Runs an app whose handler writes each exit event to stderr and lets
// `on_event` act on it; never returns.
[[noreturn]] void run_app(void (*on_event)(AppCore&, const RunEvent&)) {
    static TearDownReporter reporter;
    (void)reporter;
    auto app = Builder().build(manifest::app_manifest(), headless::factory({}));
    auto* core = app ? dynamic_cast<AppCore*>(app->get()) : nullptr;
    if (!core) std::abort();
    core->run([core, on_event](App&, const RunEvent& event) {
        if (event.kind == RunEventKind::ExitRequested) std::fprintf(stderr, "exit requested %d\n", event.exit_code);
        if (event.kind == RunEventKind::Exit) std::fprintf(stderr, "exit %d\n", event.exit_code);
        on_event(*core, event);
    });
    std::exit(9);  // the loop ended the ordinary way: the test fails
}

TEST(EndProcess, RunsTheExitEventsThenEndsWithTheirStatusWithoutStaticTearDown) {
    EXPECT_EXIT(run_app([](AppCore& core, const RunEvent& event) {
                    if (event.kind == RunEventKind::Ready) core.end_process(6);
                }),
                ::testing::ExitedWithCode(6), "exit requested 6\nexit 6\n$");
}

// The system's quit after the program's own: the events are not repeated,
// and the status is the one the program asked for.
TEST(EndProcess, DuringTheExitPathKeepsItsStatusAndEventsOnce) {
    EXPECT_EXIT(run_app([](AppCore& core, const RunEvent& event) {
                    if (event.kind == RunEventKind::Ready) core.begin_exit(4);
                    if (event.kind == RunEventKind::Exit) core.end_process(0);
                }),
                ::testing::ExitedWithCode(4), "exit requested 4\nexit 4\n$");
}

}  // namespace
}  // namespace quillora::platform
