#include "platform/bridge.hpp"

#include <random>

#include "base/identity.hpp"
#include "base/text.hpp"

namespace quillora::platform {
namespace {

constexpr int kMaxDepth = 32;

constexpr std::string_view kScript = R"JS((function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const limit = @LIMIT@;
  const invoke = function (command, args) {
    return Promise.resolve()
      .then(() => {
        if (typeof command !== "string" || command.indexOf("\n") >= 0)
          throw new Error("invalid command: expected a string");
        let text;
        try {
          text = JSON.stringify(args === undefined || args === null ? {} : args);
        } catch (e) {
          text = undefined;
        }
        if (typeof text !== "string" || text[0] !== "{")
          throw new Error("invalid args for command `" + command + "`: expected an object of JSON values");
        if (text.length > limit)
          throw new Error("invalid args for command `" + command + "`: larger than " + limit + " bytes");
        return post(token + "\n" + command + "\n" + text);
      })
      .then(() => null, (e) => { throw new Error(e instanceof Error ? e.message : String(e)); });
  };
  Object.defineProperty(window, "quillora", { value: Object.freeze({ invoke: invoke }), enumerable: false });
})();)JS";

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::expected<CommandArgs, std::string> object() {
        CommandArgs args;
        skip_space();
        if (!eat('{')) return fail("expected an object");
        skip_space();
        if (!eat('}')) {
            for (;;) {
                skip_space();
                auto key = string();
                if (!key) return std::unexpected(key.error());
                skip_space();
                if (!eat(':')) return fail("expected ':'");
                skip_space();
                CommandArg arg;
                if (peek() == '"') {
                    auto text = string();
                    if (!text) return std::unexpected(text.error());
                    arg = {true, std::move(*text)};
                } else if (auto skipped = skip_value(1); !skipped) {
                    return std::unexpected(skipped.error());
                }
                if (!args.emplace(std::move(*key), std::move(arg)).second) return fail("duplicate key");
                skip_space();
                if (eat(',')) continue;
                if (eat('}')) break;
                return fail("expected ',' or '}'");
            }
        }
        skip_space();
        if (at_ < s_.size()) return fail("unexpected text after the object");
        return args;
    }

private:
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at byte " + std::to_string(at_));
    }
    char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c || at_ >= s_.size()) return false;
        ++at_;
        return true;
    }
    void skip_space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }

    std::expected<unsigned, std::string> hex4() {
        if (s_.size() - at_ < 4) return fail("invalid escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return v;
    }

    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::expected<std::string, std::string> string() {
        if (!eat('"')) return fail("expected a string");
        std::string out;
        std::size_t run = at_;  // start of bytes copied as they are
        auto flush = [&] { out.append(s_.substr(run, at_ - run)); };
        while (at_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                flush();
                ++at_;
                if (!is_valid_utf8(out)) return fail("a string is not UTF-8");
                return out;
            }
            if (c < 0x20) return fail("control character in a string");
            if (c != '\\') {
                ++at_;
                continue;
            }
            flush();
            ++at_;
            char e = peek();
            ++at_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return std::unexpected(unit.error());
                    char32_t code = *unit;
                    if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone surrogate in a string");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (s_.substr(at_, 2) != "\\u") return fail("lone surrogate in a string");
                        at_ += 2;
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone surrogate in a string");
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return fail("invalid escape");
            }
            run = at_;
        }
        return fail("unterminated string");
    }

    std::expected<void, std::string> skip_value(int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            skip_space();
            if (eat(close)) return {};
            for (;;) {
                skip_space();
                if (close == '}') {
                    auto key = string();
                    if (!key) return std::unexpected(key.error());
                    skip_space();
                    if (!eat(':')) return fail("expected ':'");
                    skip_space();
                }
                if (auto v = skip_value(depth + 1); !v) return v;
                skip_space();
                if (eat(',')) continue;
                if (eat(close)) return {};
                return fail("expected ',' or a closing bracket");
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(at_, word.size()) == word) {
                at_ += word.size();
                return {};
            }
        }
        std::size_t start = at_;
        while (at_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos) ++at_;
        if (at_ == start) return fail("expected a JSON value");
        return {};
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::string bridge_args_too_large_text() {
    return "invalid args: larger than " + std::to_string(kMaxBridgeArgsBytes) + " bytes";
}

std::string command_not_found_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::expected<CommandArgs, std::string> parse_bridge_args(std::string_view json) {
    if (json.size() > kMaxBridgeArgsBytes) return std::unexpected(bridge_args_too_large_text());
    return Reader(json).object();
}

std::string serialize_bridge_args(const CommandArgs& args) {
    std::string out = "{";
    for (const auto& [key, arg] : args) {
        if (out.size() > 1) out += ',';
        append_json_string(out, key);
        out += ':';
        if (arg.is_text)
            append_json_string(out, arg.text);
        else
            out += "null";
    }
    return out + "}";
}

std::expected<std::string, std::string> text_arg(const Invocation& call, std::string_view key) {
    auto args = parse_bridge_args(call.args_json);
    if (!args) return std::unexpected("invalid args for command `" + call.command + "`: " + args.error());
    auto it = args->find(key);
    if (it == args->end()) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command + "`: command " +
                               call.command + " missing required key " + std::string(key));
    }
    if (!it->second.is_text) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                               "`: invalid type: expected a string");
    }
    return std::move(it->second.text);
}

std::string bridge_script(std::string_view token) {
    std::string script(kScript);
    script.replace(script.find("@HANDLER@"), 9, kBridgeHandlerName);
    script.replace(script.find("@TOKEN@"), 7, token);
    script.replace(script.find("@LIMIT@"), 7, std::to_string(kMaxBridgeArgsBytes));
    return script;
}

std::string new_bridge_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) token += std::to_string(device());
    return token;
}

std::optional<BridgeMessage> split_bridge_message(std::string_view message) {
    auto first = message.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = message.find('\n', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return BridgeMessage{message.substr(0, first), message.substr(first + 1, second - first - 1),
                         message.substr(second + 1)};
}

}  // namespace quillora::platform
