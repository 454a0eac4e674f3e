// Scope patterns are matched against canonical paths component by component, so neither ".."
// nor a link can lead out of an allowed folder.
#include "platform/shell/asset_scope.h"

#include "platform/shell/permissions.h"

#include <fmt/format.h>

#include <system_error>

namespace ori::shell {

namespace fs = std::filesystem;

namespace {

// The placeholder the constructor replaces with the local data folder wherever it occurs in a
// configured pattern.
constexpr std::string_view kLocalDataVar = "$APPLOCALDATA";

// The first component that contains a '*' ends the literal leading part of a pattern in
// pattern_components.
bool has_wildcard(const std::string& component) { return component.find('*') != std::string::npos; }

// '*' matches any run of characters inside one name (dot files included).
bool match_component(std::string_view pattern, std::string_view name) { return wildcard_match(pattern, name); }

// "**" matches any number of components, zero included.
bool match_components(const std::vector<std::string>& pattern, std::size_t pi, const std::vector<std::string>& path,
                      std::size_t ni) {
    // A match needs the pattern and the path to run out together; pattern components left over
    // with no path left fail below.
    if (pi == pattern.size()) return ni == path.size();
    if (pattern[pi] == "**") {
        // Each split is tried, so "**" can absorb none or any number of the remaining components.
        // For a path a/b/c at ni 0, k runs from 0 to 3 before the rest of the pattern is tried.
        for (std::size_t k = ni; k <= path.size(); ++k)
            if (match_components(pattern, pi + 1, path, k)) return true;
        return false;
    }
    if (ni == path.size()) return false;
    return match_component(pattern[pi], path[ni]) && match_components(pattern, pi + 1, path, ni + 1);
}

// The root "/" comes out as the first element. Empty elements, such as the one from a trailing
// separator, are dropped, so "/a/b/" and "/a/b" give the same list.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        std::string text = part.string();
        if (text.empty()) continue;
        out.push_back(std::move(text));
    }
    return out;
}

// The pattern as components, with its literal leading folders made canonical as far as they
// exist, so it compares with canonical paths even when the data folder lies behind a link.
std::vector<std::string> pattern_components(const std::string& pattern) {
    fs::path whole(pattern);
    fs::path literal;
    std::vector<std::string> rest;
    bool wild = false;
    for (const auto& part : whole) {
        std::string text = part.string();
        if (!wild && has_wildcard(text)) wild = true;
        if (wild)
            rest.push_back(text);
        else
            literal /= part;
    }
    std::error_code ec;
    // Links are resolved only for the part that exists. If that fails, the literal part is
    // normalized lexically instead.
    fs::path base = fs::weakly_canonical(literal, ec);
    if (ec) base = literal.lexically_normal();
    std::vector<std::string> out = components(base);
    for (auto& r : rest)
        if (!r.empty()) out.push_back(std::move(r));
    return out;
}

// Paths are compared by whole components, so "/a/bc" is not under "/a/b". A path equal to the
// folder is allowed. Without `recursive`, only direct children pass: with dir /a, /a/b passes but
// /a/b/c does not.
bool is_under(const fs::path& path, const fs::path& dir, bool recursive) {
    auto p = components(path);
    auto d = components(dir);
    if (p.size() < d.size()) return false;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (p[i] != d[i]) return false;
    if (p.size() == d.size()) return true;
    return recursive || p.size() == d.size() + 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values above 0x10FFFF are refused. For example, C0 80
        // builds cp 0 with len 2, which is below 0x80, so it fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

constexpr std::string_view kAssetPrefix = "asset://localhost/";

}  // namespace

AssetScope::AssetScope(std::vector<std::string> patterns, fs::path local_data_dir) {
    const std::string local = local_data_dir.string();
    for (auto& pattern : patterns) {
        std::string expanded = pattern;
        // The search resumes after the inserted text, so a data folder whose own name contains
        // "$APPLOCALDATA" is not expanded again.
        for (std::size_t at = expanded.find(kLocalDataVar); at != std::string::npos;
             at = expanded.find(kLocalDataVar, at + local.size()))
            expanded.replace(at, kLocalDataVar.size(), local);
        patterns_.push_back(std::move(expanded));
    }
}

Status AssetScope::allow_directory(const fs::path& dir, bool recursive) {
    if (dir.empty()) return fail("无法将空路径加入资源访问范围");
    std::error_code ec;
    // The folder is stored absolute and canonical, so is_under compares it with the canonical
    // paths that allows() produces.
    fs::path canonical = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return fail(fmt::format("无法将目录加入资源访问范围: {}", dir.string()));
    std::lock_guard lock(mutex_);
    dirs_.emplace_back(canonical, recursive);
    return {};
}

bool AssetScope::allows(const fs::path& path) const {
    if (path.empty() || !path.is_absolute()) return false;
    std::error_code ec;
    // canonical() needs the file to exist, so a missing path fails here.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return false;
    const auto parts = components(canonical);
    std::lock_guard lock(mutex_);
    for (const auto& [dir, recursive] : dirs_)
        if (is_under(canonical, dir, recursive)) return true;
    for (const auto& pattern : patterns_)
        if (match_components(pattern_components(pattern), 0, parts, 0)) return true;
    return false;
}

Result<fs::path> asset_url_to_path(const std::string& url) {
    // The prefix must match exactly, including case.
    if (url.compare(0, kAssetPrefix.size(), kAssetPrefix) != 0)
        return fail(fmt::format("资源地址格式错误: {}", url));
    std::string_view encoded(url);
    encoded.remove_prefix(kAssetPrefix.size());
    // A query or fragment is never part of the path.
    if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c != '%') {
            decoded.push_back(c);
            continue;
        }
        // A '%' needs two more characters, so "%4" at the end is refused.
        if (i + 2 >= encoded.size())
            return fail(fmt::format("资源地址编码错误: {}", url));
        int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return fail(fmt::format("资源地址编码错误: {}", url));
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // An empty result, an embedded NUL (for example from "%00") or a result that is not UTF-8 is
    // refused as a whole.
    if (decoded.empty() || decoded.find('\0') != std::string::npos || !valid_utf8(decoded))
        return fail(fmt::format("资源地址编码错误: {}", url));
    return fs::path(decoded);
}

std::string path_to_asset_url(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kAssetPrefix);
    for (unsigned char c : path.string()) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace ori::shell
