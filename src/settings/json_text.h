#pragma once
// Text helpers shared by the settings file and the gallery side files: lossy path text, JSON
// string escaping and a strict JSON reader that reports repeated top-level keys.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/utf.h"

namespace ori {

// The path as text, each sequence that is not valid Unicode replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// Appends `text` as a JSON string literal: quote and backslash escaped, control characters as
// escapes, everything else (non-ASCII, "/") unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// One parsed JSON document and the keys that occurred more than once in its top-level object.
struct StrictJson {
    nlohmann::json value;
    std::vector<std::string> repeated_top_keys;
};

// Parses exactly one JSON value surrounded only by JSON white space. Refuses a byte-order mark, a
// NUL byte, ill-formed UTF-8 anywhere, comments and trailing text. A number too large for a double
// reads as 0.0. Inside objects a later key replaces an
// earlier one; repeats in the top-level object are reported.
std::optional<StrictJson> parse_strict_json(std::string_view text);

}  // namespace ori
