#include "src/settings/json_text.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <set>

namespace ori {
namespace {

// Builds a DOM from nlohmann's SAX events, keeping track of repeated top-level keys.
class StrictBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        json* made = place(json::object());
        stack_.push_back(made);
        return true;
    }
    bool key(string_t& k) override {
        if (stack_.size() == 1 && !top_keys_.insert(k).second) result.repeated_top_keys.push_back(k);
        key_ = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        json* made = place(json::array());
        stack_.push_back(made);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    StrictJson result;

private:
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    json* place(json v) {
        if (stack_.empty()) {
            result.value = std::move(v);
            return &result.value;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);  // a later key replaces an earlier one
        return &slot;
    }

    std::vector<json*> stack_;
    std::string key_;
    std::set<std::string> top_keys_;
};

// Length of the JSON number at the start of `text` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 when no number starts there.
std::size_t json_number_length(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (digits() == 0)
        return 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return 0;
    }
    return i;
}

// The parser refuses a number that is valid JSON but too large for a double (1e999999), which
// would make a whole file unreadable for the sake of a value that no reader takes. Such numbers
// become 0.0: still a number with a fraction, which every reader that wants an integer, a text
// or a truth value refuses as before. Texts inside strings are left alone. Nothing is copied
// unless such a number occurs.
std::string_view tame_huge_numbers(std::string_view text, std::string& storage) {
    bool changed = false;
    std::size_t copied_up_to = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t length = json_number_length(text.substr(i));
        if (length == 0) continue;
        const std::string number(text.substr(i, length));
        // The "C" locale: the decimal point is "." whatever the program's locale says.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const double value = c_locale ? ::strtod_l(number.c_str(), nullptr, c_locale) : 0.0;
        if (std::isinf(value)) {
            if (!changed) storage.reserve(text.size());
            storage.append(text.substr(copied_up_to, i - copied_up_to));
            storage += "0.0";
            copied_up_to = i + length;
            changed = true;
        }
        i += length - 1;
    }
    if (!changed) return text;
    storage.append(text.substr(copied_up_to));
    return storage;
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::optional<StrictJson> parse_strict_json(std::string_view text) {
    // nlohmann skips a byte-order mark silently; here it is an error like any other stray byte.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // nlohmann takes a NUL byte for the end of the input and would accept anything after it. JSON
    // allows no NUL byte anywhere (inside strings it must be written as an escape).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string tamed;
    text = tame_huge_numbers(text, tamed);
    StrictBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok) return std::nullopt;
    return std::move(builder.result);
}

}  // namespace ori
