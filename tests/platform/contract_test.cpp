// The contract every backend keeps, one body per behaviour, run unchanged
// against each backend the build has (backend.hpp).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include "backend.hpp"
#include "manifest/manifest.hpp"
#include "platform/bridge.hpp"

namespace quillora::platform::contract {
namespace {

using namespace std::chrono_literals;

// Web engines stay on the thread they started on: every app of this process
// is built and run on one thread, one after the other. AppKit wants that
// thread to be the process's first one; there, main() serves the jobs
// (QUILLORA_LOOP_ON_MAIN_THREAD) and the tests run on another thread.
class LoopThread {
public:
    static LoopThread& get() {
        static LoopThread* instance = new LoopThread;  // never joined: lives as long as the process
        return *instance;
    }
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        cv_.notify_one();
    }
    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    LoopThread() {
#if !defined(QUILLORA_LOOP_ON_MAIN_THREAD)
        std::thread([this] { serve(); }).detach();
#endif
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

class Contract : public ::testing::Test {
public:
    ~Contract() override {
        if (app_ && status_.valid() && status_.wait_for(0s) != std::future_status::ready) {
            app_->request_exit(0);
            status_.wait_for(30s);
        }
        // The toolkit's objects die on the thread that made them.
        std::promise<void> released;
        LoopThread::get().post([app = std::move(app_), &released]() mutable {
            app.reset();
            released.set_value();
        });
        released.get_future().wait();
    }

    // Builds the app on the loop thread and runs it there; `before_run` runs
    // between the two. Waits for Ready unless told not to.
    void start(std::function<void(App&)> before_run = {}, bool wait_ready = true) {
        std::promise<std::shared_ptr<App>> built;
        auto built_future = built.get_future();
        auto status = std::make_shared<std::promise<int>>();
        status_ = status->get_future();
        LoopThread::get().post([this, &built, status, before_run] {
            Builder builder;
            builder.invoke_handler(backend().wrap([this](App& app, const Invocation& call) { return echo(app, call); }))
                .on_window_event([this](App&, Window& window, WindowEvent& event) {
                    if (event.kind == WindowEventKind::Notice) {
                        std::lock_guard lock(mutex_);
                        notices_.push_back(event.message);
                        return;
                    }
                    event.prevent_close = true;
                    window.hide();
                })
                .backend_origin([](App&) { return backend().backend_origin(); })
                .setup([this](App& app) {
                    std::lock_guard lock(mutex_);
                    setup_thread_ = std::this_thread::get_id();
                    window_in_setup_ = app.window("main") != nullptr;
                    ready_seen_in_setup_ = ready_count_ > 0;
                    if (setup_) setup_(app);
                });
            auto app = std::move(builder).build(manifest_ ? *manifest_ : manifest::app_manifest(), backend().factory());
            if (!app) {
                ADD_FAILURE() << app.error();
                built.set_value(nullptr);
                status->set_value(-1);
                return;
            }
            built.set_value(*app);
            if (before_run) before_run(**app);
            status->set_value((*app)->run([this](App&, const RunEvent& event) { record(event); }));
        });
        app_ = built_future.get();
        ASSERT_TRUE(app_);
        if (wait_ready) {
            ASSERT_TRUE(wait_for([&] { return ready_count_ > 0; })) << "no Ready";
        }
    }

    int wait_status() {
        if (status_.wait_for(60s) != std::future_status::ready) return -1000;
        return status_.get();
    }

    // Runs fn on the loop thread and waits for it.
    void on_loop(const std::function<void()>& fn) {
        std::promise<void> done;
        app_->dispatch([&] {
            fn();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    }

    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, condition);
    }

    int count(RunEventKind kind) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(
            std::count_if(events_.begin(), events_.end(), [&](const RunEvent& e) { return e.kind == kind; }));
    }

    // The test's command: "echo" with a text argument, for the main window's
    // built-in pages and the backend's origin only.
    CommandResult echo(App&, const Invocation& call) {
        if (call.command != "echo") return std::unexpected(command_not_found_text(call.command));
        if (call.window_label != "main") return std::unexpected("not allowed on window " + call.window_label);
        if (!call.from_builtin_pages && call.origin != backend().backend_origin())
            return std::unexpected("not allowed for origin " + call.origin);
        auto text = text_arg(call, "text");
        if (!text) return std::unexpected(text.error());
        std::lock_guard lock(mutex_);
        echoes_.push_back(*text);
        callers_.emplace_back(call.origin, call.from_builtin_pages);
        return {};
    }

    void record(const RunEvent& event) {
        std::lock_guard lock(mutex_);
        if (event.kind == RunEventKind::Ready) ++ready_count_;
        events_.push_back(event);
        cv_.notify_all();
    }

    std::shared_ptr<App> app_;
    std::future<int> status_;
    std::function<void(App&)> setup_;
    // The program's own record when not set; a test's own lives as long as
    // the app, which the destructor ends.
    const manifest::Manifest* manifest_ = nullptr;
    manifest::WindowSettings own_window_ = *manifest::app_manifest().window("main");
    manifest::Manifest own_manifest_ = manifest::app_manifest();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RunEvent> events_;
    std::vector<std::string> echoes_;
    std::vector<std::pair<std::string, bool>> callers_;  // origin, from the built-in pages
    std::vector<std::string> notices_;
    int ready_count_ = 0;
    std::thread::id setup_thread_;
    bool window_in_setup_ = false;
    bool ready_seen_in_setup_ = false;
};

TEST_F(Contract, ReadyOnceAfterTheWindowAndTheSetUp) {
    start();
    std::thread::id loop_thread;
    on_loop([&] { loop_thread = std::this_thread::get_id(); });
    std::this_thread::sleep_for(200ms);  // a second Ready would have come by now
    EXPECT_EQ(count(RunEventKind::Ready), 1);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(window_in_setup_);
    EXPECT_FALSE(ready_seen_in_setup_);
    EXPECT_EQ(setup_thread_, loop_thread);
}

TEST_F(Contract, DispatchFromAnotherThreadRunsOnTheLoopThread) {
    start();
    std::thread::id loop_thread, task_thread;
    on_loop([&] { loop_thread = std::this_thread::get_id(); });
    std::promise<void> ran;
    std::thread([&] {
        app_->dispatch([&] {
            task_thread = std::this_thread::get_id();
            ran.set_value();
        });
    }).join();
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(task_thread, loop_thread);
}

// Before the loop, during it, and twice: one ExitRequested and one Exit
// with the status asked for, in that order, and run() returns it.
TEST_F(Contract, ExitRequestedBeforeTheLoop) {
    start([](App& app) { app.request_exit(3); }, /*wait_ready=*/false);
    EXPECT_EQ(wait_status(), 3);
    EXPECT_EQ(count(RunEventKind::ExitRequested), 1);
    EXPECT_EQ(count(RunEventKind::Exit), 1);
}

TEST_F(Contract, ExitRequestedDuringTheLoopEndsItOnce) {
    start();
    // Both land before the loop can end (a request after its end would end
    // the process at once).
    app_->dispatch([app = app_] {
        app->request_exit(4);
        app->request_exit(5);
    });
    EXPECT_EQ(wait_status(), 4);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[1].kind, RunEventKind::ExitRequested);
    EXPECT_EQ(events_[1].exit_code, 4);
    EXPECT_EQ(events_[2].kind, RunEventKind::Exit);
    EXPECT_EQ(events_[2].exit_code, 4);
}

class ExitSignal : public Contract, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignal, EndsTheLoopThroughTheNormalExitPathWithStatusZero) {
    start();
    ASSERT_EQ(::raise(GetParam()), 0);
    EXPECT_EQ(wait_status(), 0);
    EXPECT_EQ(count(RunEventKind::ExitRequested), 1);
    EXPECT_EQ(count(RunEventKind::Exit), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
    return std::string(info.param == SIGTERM ? "TERM" : info.param == SIGINT ? "INT" : "HUP");
});

// A boot that fails in milliseconds sends its page before the start page has
// loaded; the start page must not then replace it.
TEST_F(Contract, AScriptSentWithTheWindowStillReplacesTheStartPage) {
    setup_ = [](App& app) { app.window("main")->eval_script(backend().go_to_backend_page_script()); };
    start();
    EXPECT_EQ(backend().page_address(*app_, backend().backend_page_address()), backend().backend_page_address());
}

TEST_F(Contract, BridgeAnswersTrustedPagesAndRejectsBadArguments) {
    start();
    const std::string big(1 << 20, 'x');
    const std::string not_an_object = "expected an object of JSON values";
    struct Case {
        PageCall call;
        std::string error;  // empty: resolves
    } cases[] = {
        {{Page::Builtin, "echo", R"({text: "hi"})", R"({"text":"hi"})"}, ""},
        {{Page::Builtin, "echo", R"({text: "h\u00e9 \uD83D\uDE00"})", R"({"text":"h\u00e9 \ud83d\ude00"})"}, ""},
        // Keys of any other type beside it are no concern of the command.
        {{Page::Builtin, "echo", R"({text: "more", number: 1, nested: {a: [1]}, nothing: null})",
          R"({"text":"more","number":1,"nested":{"a":[1]},"nothing":null})"},
         ""},
        {{Page::Builtin, "nothing", R"({text: "hi"})", R"({"text":"hi"})"}, "command nothing not found"},
        {{Page::Builtin, "echo", R"({text: 1})", R"({"text":1})"}, "expected a string"},
        {{Page::Builtin, "echo", R"({})", R"({})"}, "missing required key text"},
        {{Page::Builtin, "echo", R"(undefined)", R"({})"}, "missing required key text"},
        {{Page::Builtin, "echo", R"({text: "\uD800"})", R"({"text":"\ud800"})"}, "lone surrogate"},
        {{Page::Builtin, "echo", R"({text: "x".repeat(1048576)})", R"({"text":")" + big + R"("})"}, "larger than"},
        {{Page::Builtin, "echo", R"({text: Symbol("s")})", R"({})"}, "missing required key text"},
        {{Page::Builtin, "echo", R"({text: document.body})", R"({"text":{}})"}, "expected a string"},
        {{Page::Builtin, "echo", R"(function () {})", std::nullopt}, not_an_object},
        {{Page::Builtin, "echo", R"(Symbol("s"))", std::nullopt}, not_an_object},
        {{Page::Builtin, "echo", R"({text: 1n})", std::nullopt}, not_an_object},
        {{Page::Builtin, "echo", R"(42)", std::nullopt}, not_an_object},
        {{Page::BackendOrigin, "echo", R"({text: "backend"})", R"({"text":"backend"})"}, ""},
        {{Page::OtherOrigin, "echo", R"({text: "other"})", R"({"text":"other"})"}, "not allowed for origin"},
        {{Page::DataPage, "echo", R"({text: "data"})", R"({"text":"data"})"}, "not allowed for origin"},
        {{Page::Frame, "echo", R"({text: "frame"})", R"({"text":"frame"})"}, std::string(kBridgeTopFrameOnly)},
        {{Page::GuessedToken, "echo", R"({text: "guessed"})", R"({"text":"guessed"})"},
         std::string(kBridgeTopFrameOnly)},
    };
    for (const auto& c : cases) {
        if (!backend().can_open(c.call.page)) continue;
        auto result = backend().page_invoke(*app_, c.call);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.call.args_js << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.call.args_js;
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.call.args_js << ": " << result.error();
        }
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(echoes_, (std::vector<std::string>{"hi", "h\xC3\xA9 \xF0\x9F\x98\x80", "more", "backend"}));
    // The origins are the engine's account of the caller, never the page's own.
    const std::pair<std::string, bool> builtin{app_->builtin_origin(), true};
    EXPECT_EQ(callers_, (std::vector<std::pair<std::string, bool>>{
                            builtin, builtin, builtin, {backend().backend_origin(), false}}));
}

TEST_F(Contract, BuiltinOriginAndResourceDirectoryAreTheBackendsOwn) {
    start();
    EXPECT_EQ(app_->builtin_origin(), backend().builtin_origin());
    if (auto expected = backend().resource_dir()) {
        auto dir = app_->resource_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, *expected);
    }
}

TEST_F(Contract, CloseHidesTheWindowAndItsPageLivesOn) {
    start();
    backend().user_close(*app_);
    bool exists = false, visible = true;
    for (int i = 0; i < 100 && visible; ++i) {
        on_loop([&] {
            auto* w = app_->window("main");
            exists = w != nullptr;
            visible = w && w->is_visible();
        });
        if (visible) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(visible);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(backend().page_invoke(*app_, {Page::Builtin, "echo", R"({text: "hidden"})", R"({"text":"hidden"})"}));
}

// Hidden before it ever drew a frame (closed at once, or started hidden),
// the window still loads its page and runs what is sent to it.
TEST_F(Contract, AWindowHiddenBeforeItsFirstFrameStillLoadsItsPage) {
    setup_ = [](App& app) { app.window("main")->hide(); };
    start();
    EXPECT_TRUE(backend().page_invoke(*app_, {Page::Builtin, "echo", R"({text: "hidden"})", R"({"text":"hidden"})"}));
}

// Each frame setting of the window record away from the toolkit's default,
// so that a backend that ignores one shows it.
TEST_F(Contract, TheWindowsFrameFollowsItsRecord) {
    own_window_.resizable = false;
    own_window_.closable = false;
    own_window_.decorations = false;
    own_window_.always_on_top = true;
    own_window_.skip_taskbar = true;
    own_manifest_.windows = std::span(&own_window_, 1);
    manifest_ = &own_manifest_;
    start();
    std::optional<Backend::WindowFrame> frame;
    on_loop([&] { frame = backend().window_frame(*app_); });
    if (!frame) GTEST_SKIP() << "this backend draws no frame";
    const Backend::WindowFrame want{false, false, false, true, false};
    for (auto [name, got, wanted] : {std::tuple{"resizable", frame->resizable, want.resizable},
                                     {"closable", frame->closable, want.closable},
                                     {"decorated", frame->decorated, want.decorated},
                                     {"on top", frame->on_top, want.on_top},
                                     {"listed", frame->listed, want.listed}}) {
        if (got) {
            EXPECT_EQ(*got, *wanted) << name;
        }
    }
}

// The window's page never leaves the built-in pages and the backend's
// origin. Web and mail addresses go to the desktop's programs instead (the
// in-memory backend records them; an engine's would open them for real);
// anything else is ignored, and the first such refusal logged.
TEST_F(Contract, APageThatLeavesTheApplicationStaysWhereItWas) {
    start();
    backend().page_navigate(*app_, backend().backend_page_address());
    const std::string page = backend().page_address(*app_, backend().backend_page_address());
    ASSERT_EQ(page, backend().backend_page_address());
    for (const std::string uri : {"file:///etc/hostname", "quillora-nothing:x", "ftp://127.0.0.1/"}) {
        backend().page_navigate(*app_, uri);
        EXPECT_EQ(backend().page_address(*app_, page), page) << uri;
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count_if(notices_.begin(), notices_.end(),
                            [](const std::string& notice) {
                                return notice.find("outside the application was ignored") != std::string::npos;
                            }),
              1);
}

}  // namespace

void serve_loop_jobs_forever() { LoopThread::get().serve(); }

}  // namespace quillora::platform::contract
