#include "platform/shell/page_message.h"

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

PageCall decode_page_message(std::string_view text) {
    PageCall call;
    // The parser itself keeps no stack of its own, but everything that later walks the value
    // (writing it out again, comparing it) recurses: a value nested deeper than the limit is
    // left out while parsing, so the call's id can still be read and the call refused.
    bool too_deep = false;
    auto limit_depth = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxMessageDepth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    auto message = nlohmann::ordered_json::parse(well_formed_json_text(text), limit_depth, false);
    if (message.is_discarded() || !message.is_object()) {
        call.error = "无效的调用";
        return call;
    }
    if (auto id = message.find("id"); id != message.end() && (id->is_number() || id->is_string()))
        call.id = id->dump();
    if (too_deep) {
        call.error = fmt::format("无效的调用：JSON 嵌套超过 {} 层", kMaxMessageDepth);
        return call;
    }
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
