// The page's commands on the in-memory backend: who may call set_ui_locale
// and what it changes.
#include "shell_fixture.hpp"

namespace quillora::test {
namespace {

class CommandsTest : public ShellTest {};

// Cases run in order on one driver, and each expected menu is the tray after that call. Locale
// matching is exact: "zh-cn", "fr", "" and " zh-CN" all give English, and these alternate with
// "zh-CN" so each one visibly relabels the menu. The last accepted case leaves English, so each
// refused case must keep English.
TEST_F(CommandsTest, SetUiLocaleRelabelsForTrustedPagesOnly) {
    start_quick();
    const auto builtin = app_->builtin_origin();
    struct Case {
        platform::Invocation call;
        bool ok;
        // The tray menu expected once this call returns.
        const std::vector<platform::MenuItem>* menu;
    } cases[] = {
        {call(builtin, true, locale("zh-CN")), true, &kChinese},
        {call(builtin, true, locale("zh-cn")), true, &kEnglish},
        {call(builtin, true, locale("zh-CN")), true, &kChinese},
        {call(builtin, true, locale("fr")), true, &kEnglish},
        {call(builtin, true, locale("zh-CN")), true, &kChinese},
        {call(builtin, true, locale("")), true, &kEnglish},
        {call(builtin, true, locale("zh-CN")), true, &kChinese},
        {call(builtin, true, locale(" zh-CN")), true, &kEnglish},
        // Refused: nothing changes.
        {call(builtin, true, {}), false, &kEnglish},
        {call(builtin, true, {{"locale", {false, ""}}}), false, &kEnglish},
        {call("http://evil.example", false, locale("zh-CN")), false, &kEnglish},
        {call("http://127.0.0.1:18910", false, locale("zh-CN")), false, &kEnglish},  // no backend yet
        {call(builtin, true, locale("zh-CN"), "other"), false, &kEnglish},
        {call(builtin, true, locale("zh-CN"), "main", "open_devtools"), false, &kEnglish},
    };
    for (const auto& c : cases) {
        auto result = driver_->invoke(c.call);
        EXPECT_EQ(result.has_value(), c.ok) << c.call.origin << " " << c.call.command;
        EXPECT_EQ(driver_->tray().menu, *c.menu) << c.call.origin;
    }
    // A call with no locale argument is refused, and its error text names the missing argument.
    auto missing = driver_->invoke(call(builtin, true, {}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("locale"), std::string::npos);
}

// Unlike start_quick, a full boot starts the backend, whose address the log announces.
TEST_F(CommandsTest, BackendOriginMayCallOnceTheWindowWasSentThere) {
    start();
    ASSERT_TRUE(wait_boot());
    auto log = desktop_log();
    const std::string needle = "\nready http://127.0.0.1:";
    auto at = log.find(needle);
    ASSERT_NE(at, std::string::npos);
    const std::string api = log.substr(at + needle.size(), 5);
    EXPECT_TRUE(driver_->invoke(call("http://127.0.0.1:" + api, false, locale("zh-CN"))));
    EXPECT_EQ(driver_->tray().menu, kChinese);
    // Same server, other origin: refused.
    EXPECT_FALSE(driver_->invoke(call("http://localhost:" + api, false, locale("en"))));
    EXPECT_EQ(driver_->tray().menu, kChinese);
}

}  // namespace
}  // namespace quillora::test
