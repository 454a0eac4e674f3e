#include "platform/shell/page_message.h"

#include <cctype>

#include <fmt/format.h>

#include "src/common/utf.h"

namespace ori::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at `i`, or -1.
long escape_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int v = hex_value(s[i + k]);
        if (v < 0) return -1;
        unit = unit * 16 + v;
    }
    return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool is_own_page_uri(std::string_view uri) {
    const std::string prefix = std::string(kPageScheme) + "://localhost/";
    return uri.starts_with(prefix);
}

std::string well_formed_json_text(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        long unit = escape_unit(text, i);
        if (unit < 0) {
            // Any other escape: the backslash and the character it escapes, as they are.
            out.append(text, i, std::min<std::size_t>(2, text.size() - i));
            i += 2;
            continue;
        }
        if (is_high(unit) && is_low(escape_unit(text, i + 6))) {
            out.append(text, i, 12);
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the JSON string token at the start of `s` (from its opening quote to its
// closing one), or 0 when it does not end.
std::size_t string_token_length(std::string_view s) {
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return 0;
}

// The length of the number token at the start of `s` (as much of one as is there).
std::size_t number_token_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                            s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
        ++i;
    return i;
}

// What one pass over the raw text tells before anything is built: how deep it nests, and the
// call's id, so that a message the parser refuses (cut short, a number no double holds, …) is
// still answered to the call that sent it. Linear, and it keeps no stack: nesting is a count.
struct MessageScan {
    bool too_deep = false;
    std::optional<std::string> id;  // the raw token of the top-level "id", as the page wrote it
};

MessageScan scan_message(std::string_view text) {
    MessageScan scan;
    std::size_t depth = 0;
    bool top_is_object = false;
    bool expect_key = false;  // at depth 1 of the call object, where the next text is a member name
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t n = string_token_length(text.substr(i));
            if (n == 0) break;  // cut short inside a text
            if (depth == 1 && top_is_object && expect_key && text.substr(i, n) == "\"id\"") {
                std::size_t j = i + n;
                while (j < text.size() && is_json_space(text[j])) ++j;
                if (j < text.size() && text[j] == ':') {
                    ++j;
                    while (j < text.size() && is_json_space(text[j])) ++j;
                    std::size_t m = 0;
                    if (j < text.size() && text[j] == '"')
                        m = string_token_length(text.substr(j));
                    else
                        m = number_token_length(text.substr(j));
                    if (m > 0) scan.id = std::string(text.substr(j, m));
                    else scan.id.reset();  // a later id that is no text or number replaces an earlier one
                }
            }
            expect_key = false;
            i += n - 1;
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                if (depth == 0) top_is_object = c == '{';
                if (++depth > static_cast<std::size_t>(kMaxMessageDepth)) scan.too_deep = true;
                expect_key = depth == 1 && c == '{';
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                expect_key = false;
                break;
            case ',':
                expect_key = depth == 1 && top_is_object;
                break;
            default:
                if (!is_json_space(c)) expect_key = false;
        }
    }
    return scan;
}

// The scanned id as the JSON text of the answer: a text or a number the page could have meant,
// else null.
std::string id_json(const std::optional<std::string>& token) {
    constexpr std::size_t kMaxIdBytes = 1024;
    if (!token || token->size() > kMaxIdBytes) return "null";
    auto value = nlohmann::json::parse(well_formed_json_text(*token), nullptr, false);
    if (value.is_discarded() || !(value.is_number() || value.is_string())) return "null";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

PageCall decode_page_message(std::string_view text) {
    PageCall call;
    if (text.size() > kMaxMessageBytes) {
        // Only the start is looked at for the id: the page writes it first.
        call.id = id_json(scan_message(text.substr(0, 4096)).id);
        call.error = fmt::format("无效的调用：消息超过 {} MiB", kMaxMessageBytes / (1024 * 1024));
        return call;
    }
    // Refused before parsing: the parser's stacks would grow for every level first, and
    // everything that later walks the value (writing it out again, comparing it) recurses.
    const MessageScan scan = scan_message(text);
    if (scan.too_deep) {
        call.id = id_json(scan.id);
        call.error = fmt::format("无效的调用：JSON 嵌套超过 {} 层", kMaxMessageDepth);
        return call;
    }
    auto message = nlohmann::ordered_json::parse(well_formed_json_text(text), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        if (message.is_discarded()) call.id = id_json(scan.id);
        call.error = "无效的调用";
        return call;
    }
    if (auto id = message.find("id"); id != message.end() && (id->is_number() || id->is_string()))
        call.id = id->dump();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        call.error = "无效的调用：缺少命令名";
        return call;
    }
    call.command = cmd->get<std::string>();
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            call.error = "调用参数必须是对象";
            return call;
        }
        call.args = std::move(*args);
    }
    return call;
}

nlohmann::json to_json(const nlohmann::ordered_json& value) {
    // Both types read and write the same text; the round trip only sorts the members.
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ori::shell
