// The bridge's argument reader: what a page's serialised arguments become.
#include "platform/bridge.hpp"

#include <gtest/gtest.h>

namespace quillora::platform {
namespace {

TEST(BridgeArgs, ReadsAFlatObject) {
    auto args = parse_bridge_args(
        R"( {"text":"h\u00e9 \ud83d\ude00 \"q\" \\ \/ \n","n":-1.5e3,"b":true,"z":null,"o":{"a":[1,{"b":[]}]},"e":""} )");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->size(), 6u);
    EXPECT_EQ((*args)["text"].text, "h\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ / \n");
    EXPECT_TRUE((*args)["text"].is_text);
    EXPECT_TRUE((*args)["e"].is_text);
    for (const char* key : {"n", "b", "z", "o"}) EXPECT_FALSE((*args)[key].is_text) << key;
    EXPECT_EQ(parse_bridge_args("{}")->size(), 0u);
}

TEST(BridgeArgs, RejectsWhatIsNotOneWellFormedObject) {
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {R"({"text":"\ud800"})", "lone surrogate"},
        {R"({"text":"\udc00"})", "lone surrogate"},
        {R"({"text":"\ud800\u0041"})", "lone surrogate"},
        {R"({"\ud800":"x"})", "lone surrogate"},
        {"{\"text\":\"\xff\"}", "not UTF-8"},
        {"{\"text\":\"a\nb\"}", "control character"},
        {R"({"text":"\x"})", "invalid escape"},
        {R"({"text":"\u12"})", "invalid escape"},
        {R"({"text":"open)", "unterminated"},
        {R"({"a":"1","a":"2"})", "duplicate key"},
        {R"(42)", "expected an object"},
        {R"(["a"])", "expected an object"},
        {R"()", "expected an object"},
        {R"({"a":})", "expected a JSON value"},
        {R"({"a":"1"} x)", "after the object"},
        {R"({"a" "1"})", "expected ':'"},
        {R"({"a":"1",})", "expected a string"},
        {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", "nesting too deep"},
        {R"({"text":")" + std::string(kMaxBridgeArgsBytes, 'x') + R"("})", "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto args = parse_bridge_args(c.json);
        ASSERT_FALSE(args) << c.json.substr(0, 80);
        EXPECT_NE(args.error().find(c.error), std::string::npos) << c.json.substr(0, 80) << ": " << args.error();
    }
}

TEST(BridgeArgs, SerialisedArgumentsReadBackTheSame) {
    CommandArgs args{{"text", {true, "a\"b\\c\n\x01 \xE6\x95\xB0"}}, {"other", {false, ""}}};
    auto back = parse_bridge_args(serialize_bridge_args(args));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["text"].text, args["text"].text);
    EXPECT_FALSE((*back)["other"].is_text);
}

TEST(BridgeMessage, SplitsTokenCommandAndArguments) {
    auto m = split_bridge_message("tok\nset_ui_locale\n{\"a\":\"\\n\"}");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->token, "tok");
    EXPECT_EQ(m->command, "set_ui_locale");
    EXPECT_EQ(m->args_json, "{\"a\":\"\\n\"}");
    EXPECT_FALSE(split_bridge_message("tok\nno-arguments"));
    EXPECT_FALSE(split_bridge_message(""));
}

}  // namespace
}  // namespace quillora::platform
