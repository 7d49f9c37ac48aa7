#pragma once
// What each backend under test gives the shared contract tests: how to build
// an app on it, and how the page, the user and the system act on it. The
// test bodies (contract_test.cpp) are the same for every backend.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace quillora::platform::contract {

// Which document in the main window makes a bridge call.
enum class Page {
    Builtin,        // the start page
    BackendOrigin,  // the page of the origin the test's rule trusts
    OtherOrigin,    // same server, another origin
    DataPage,       // a top-level data: document
    Frame,          // a cross-origin frame inside the trusted page, posting without the token
    GuessedToken,   // the trusted page posting to the engine's handler with a token it made up
};

struct PageCall {
    Page page = Page::Builtin;
    std::string command;
    std::string args_js;  // the argument as page code writes it
    // What JSON.stringify makes of it; nothing when that throws or gives no object
    // (for backends without a script engine).
    std::optional<std::string> serialized;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Builder::Factory factory() = 0;
    // Wraps the test's handler with whatever the backend needs to observe pages.
    virtual CommandHandler wrap(CommandHandler handler) { return handler; }
    // The origin the test's rule trusts besides the built-in pages.
    virtual std::string backend_origin() = 0;
    // A script that makes the main window's page navigate to the trusted page.
    virtual std::string go_to_backend_page_script() = 0;
    virtual std::string backend_page_address() = 0;
    // The origin of the built-in pages, and where the backend finds its
    // resources (nothing: not checked here).
    virtual std::string builtin_origin() = 0;
    virtual std::optional<std::filesystem::path> resource_dir() { return std::nullopt; }

    // False when pages cannot reach that kind of document here (web engines
    // refuse a page's own navigation to a top-level data: document, and the
    // window sends another origin's page to the desktop).
    virtual bool can_open(Page) const { return true; }

    // From the test thread while the loop runs.
    virtual CommandResult page_invoke(App& app, const PageCall& call) = 0;
    // The page itself asks for a top-level navigation; returns once the engine decided.
    virtual void page_navigate(App& app, const std::string& uri) = 0;
    // The top-level address the main window shows, once it has one that
    // starts with `expected` or the wait is over.
    virtual std::string page_address(App& app, const std::string& expected) = 0;
    // The user presses the window's close button.
    virtual void user_close(App& app) = 0;

    // The main window's frame as the toolkit's own window reports it, on the
    // loop thread; a field the toolkit cannot report is nothing, and a
    // backend without a frame reports nothing at all.
    struct WindowFrame {
        std::optional<bool> resizable, closable, decorated, on_top, listed;
    };
    virtual std::optional<WindowFrame> window_frame(App&) { return std::nullopt; }
};

// Provided by the backend's own file.
Backend& backend();

// Where the loop thread is the process's main thread: main() calls this
// after starting the tests on another thread.
[[noreturn]] void serve_loop_jobs_forever();

}  // namespace quillora::platform::contract
