// The contract on the in-memory backend: the page side (the bridge script's
// serialisation and checks, the engine's account of the caller) is played
// by the test.
#include <regex>

#include "backend.hpp"
#include "base/files.hpp"
#include "base/identity.hpp"
#include "platform/bridge.hpp"
#include "platform/headless/driver.hpp"

namespace quillora::platform::contract {
namespace {

constexpr const char* kBackendOrigin = "http://127.0.0.1:18910";

class HeadlessBackend final : public Backend {
public:
    Builder::Factory factory() override {
        headless::Options options;
        options.script_navigation = [](const std::string& script) -> std::optional<std::string> {
            static const std::regex pattern(R"(^location\.replace\('([^']*)'\)$)");
            std::smatch m;
            if (std::regex_match(script, m, pattern)) return m[1].str();
            return std::nullopt;
        };
        return headless::factory(std::move(options));
    }
    std::string backend_origin() override { return kBackendOrigin; }
    std::string go_to_backend_page_script() override { return "location.replace('" + backend_page_address() + "')"; }
    std::string backend_page_address() override { return std::string(kBackendOrigin) + "/page"; }
    std::string builtin_origin() override { return "headless://app"; }
    std::optional<std::filesystem::path> resource_dir() override {
        return (executable_path()->parent_path() / ".." / "Resources").lexically_normal();
    }

    CommandResult page_invoke(App& app, const PageCall& call) override {
        // The page script's own checks.
        if (!call.serialized)
            return std::unexpected("invalid args for command `" + call.command +
                                   "`: expected an object of JSON values");
        if (call.serialized->size() > kMaxBridgeArgsBytes)
            return std::unexpected("invalid args for command `" + call.command + "`: larger than " +
                                   std::to_string(kMaxBridgeArgsBytes) + " bytes");
        headless::Driver driver(app.shared_from_this());
        switch (call.page) {
            case Page::Builtin:
                return driver.post_bridge_message(kMainWindowLabel, true, app.builtin_origin(), true, call.command,
                                                  *call.serialized);
            case Page::BackendOrigin:
                return driver.post_bridge_message(kMainWindowLabel, true, kBackendOrigin, false, call.command,
                                                  *call.serialized);
            case Page::OtherOrigin:
                return driver.post_bridge_message(kMainWindowLabel, true, "http://localhost:18910", false, call.command,
                                                  *call.serialized);
            case Page::DataPage:
                return driver.post_bridge_message(kMainWindowLabel, true, "null", false, call.command,
                                                  *call.serialized);
            case Page::Frame:
                return driver.post_bridge_message(kMainWindowLabel, false, "http://localhost:18910", false,
                                                  call.command, *call.serialized, "forged");
            case Page::GuessedToken:
                return driver.post_bridge_message(kMainWindowLabel, true, kBackendOrigin, false, call.command,
                                                  *call.serialized, "guess");
        }
        return std::unexpected(std::string("unknown page"));
    }

    void page_navigate(App& app, const std::string& uri) override {
        headless::Driver(app.shared_from_this()).navigate(kMainWindowLabel, uri, true);
    }

    std::string page_address(App& app, const std::string&) override {
        return headless::Driver(app.shared_from_this()).window(kMainWindowLabel).page;
    }

    void user_close(App& app) override { headless::Driver(app.shared_from_this()).close_request(kMainWindowLabel); }
};

}  // namespace

Backend& backend() {
    static HeadlessBackend instance;
    return instance;
}

}  // namespace quillora::platform::contract
