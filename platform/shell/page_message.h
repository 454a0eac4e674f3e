#pragma once
// One call from a page as every shell decodes it: the JSON text {"id": …, "cmd": "…",
// "args": {…}} (see BRIDGE.md), and the one origin whose documents may call at all.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ori::shell {

// The program's own pages: "oriselle://localhost/<path>".
inline constexpr const char* kPageScheme = "oriselle";
// True for a URI of one of the program's own pages, and for nothing else.
bool is_own_page_uri(std::string_view uri);

struct PageCall {
    // The call's id as JSON text, echoed in the answer; "null" when the message has none.
    std::string id = "null";
    std::string command;
    // Members keep the page's order (an event payload is passed on as the page wrote it).
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    // Set when the message is not a well-formed call; it is then answered with this error.
    std::optional<std::string> error;
};

// How deeply a call may nest its JSON, the call object itself counting as the first level.
inline constexpr int kMaxMessageDepth = 512;
// No call is larger; a larger message is refused before it is parsed.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Decodes leniently where the page's script engine is lenient: a lone UTF-16 surrogate (which
// JSON.stringify writes as an escape such as "\ud800") and bytes that are not UTF-8 become
// U+FFFD, as the web platform does when it turns script text into Unicode text. A call nested
// deeper than kMaxMessageDepth, or larger than kMaxMessageBytes, is refused; so is one that is
// not JSON. Every refusal carries the call's id wherever it could be read.
PageCall decode_page_message(std::string_view text);

// `text` with every lone surrogate escape replaced by "\ufffd" and every ill-formed UTF-8
// sequence by U+FFFD; all else unchanged.
std::string well_formed_json_text(std::string_view text);

// The same value as the sorted JSON type the command handlers take.
nlohmann::json to_json(const nlohmann::ordered_json& value);

}  // namespace ori::shell
