/*
 * Answers the page's "path|…" commands by working on POSIX path text, plus a lookup of named base
 * folders. Apart from current_path for resolve, every operation is purely lexical: nothing touches
 * the filesystem, and links are never followed. is_path_command tells which command names are
 * handled here. answer_path_command reads the JSON arguments, routes each command to the text
 * helpers, and returns its answer as JSON text or as a failure. Base folders come from the
 * caller's lookup, which can use standard_base_folder: XDG variables with fallbacks under HOME,
 * and the app's roaming and local folders passed in by the caller.
 */
#include "platform/shell/page_paths.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ori::shell {

namespace {

// The replace handler writes invalid UTF-8 in a text as U+FFFD, where the default handler would
// throw.
std::string dump(const PageArgs& j) { return j.dump(-1, ' ', false, PageArgs::error_handler_t::replace); }

// An unset, empty or relative value falls back, so XDG_CACHE_HOME="cache" still gives HOME/.cache.
std::filesystem::path env_dir(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    // Relative values are invalid by the XDG rules and ignored.
    if (value && *value == '/') return value;
    return fallback;
}

std::filesystem::path home() {
    const char* value = std::getenv("HOME");
    // An unset or empty HOME gives "/", so folders built from it stay absolute.
    return value && *value ? value : "/";
}

// A list of texts, or none when the member is missing, not a list or holds anything else.
std::optional<std::vector<std::string>> texts_arg(const PageArgs& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it) {
        // One non-text item refuses the whole list. An empty list is still accepted and gives an
        // empty vector.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Empty parts are skipped, so no doubled separators appear. For example, ["a", "", "b/../c"] joins
// to "a/b/../c" and normalizes to "a/c"; no parts at all give ".".
std::string join_texts(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize_path_text(joined);
}

std::string strip_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// Example: "a/./b/../c/" normalizes to "a/c/", is stripped to "a/c", and gets its slash back
// because the input ended in one. "a/b/.." gives "a".
std::string normalize_path_text(const std::string& path) {
    if (path.empty()) return ".";
    // A trailing separator stays only where the text had one ("a/b/.." is "a", "a/b/" stays).
    std::string normal = strip_trailing_slashes(std::filesystem::path(path).lexically_normal().string());
    if (normal.empty()) normal = ".";
    // For "/", the stripped result already ends in '/', so no second slash is added.
    if (path.back() == '/' && normal.back() != '/') normal += '/';
    return normal;
}

// Examples: "/a/b/" gives "/a", "a" gives ".", "/a" gives "/", and "a//b" gives "a".
std::string dirname_text(const std::string& path) {
    if (path.empty()) return ".";
    std::string p = strip_trailing_slashes(path);
    if (p == "/") return "/";
    std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    std::string parent = strip_trailing_slashes(p.substr(0, slash));
    return parent.empty() ? "/" : parent;
}

std::string basename_text(const std::string& path, const std::optional<std::string>& suffix) {
    std::string p = strip_trailing_slashes(path);
    if (p == "/") return "";
    std::size_t slash = p.find_last_of('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // The suffix is removed only when the name is longer than it. So ("a.txt", ".txt") gives "a",
    // while (".txt", ".txt") stays ".txt".
    if (suffix && !suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix))
        name.resize(name.size() - suffix->size());
    return name;
}

// Examples: "a.b.c" gives ".c", "a." gives ".", and ".bashrc" gives "" because its only dot is at
// position 0, which is before first = 1.
std::string extname_text(const std::string& path) {
    std::string name = basename_text(path, std::nullopt);
    // Leading dots make a hidden name, not an extension (".bashrc", "..").
    std::size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return "";
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot < first ? "" : name.substr(dot);
}

std::optional<std::filesystem::path> standard_base_folder(const std::string& name, const std::string& identifier,
                                                          const std::optional<std::filesystem::path>& roaming,
                                                          const std::optional<std::filesystem::path>& local) {
    const std::filesystem::path config = env_dir("XDG_CONFIG_HOME", home() / ".config");
    // "appConfig" and "appData" share the roaming folder, and "config" and "data" share
    // XDG_CONFIG_HOME. A missing roaming or local folder is passed on as none.
    if (name == "appConfig" || name == "appData") return roaming;
    if (name == "appLocalData") return local;
    if (name == "appCache") return env_dir("XDG_CACHE_HOME", home() / ".cache") / identifier;
    if (name == "home") return home();
    if (name == "config" || name == "data") return config;
    if (name == "localData") return env_dir("XDG_DATA_HOME", home() / ".local/share");
    if (name == "cache") return env_dir("XDG_CACHE_HOME", home() / ".cache");
    if (name == "temp") return env_dir("TMPDIR", "/tmp");
    return std::nullopt;
}

// Lists exactly the eight names that answer_path_command handles; a command added there must also
// be listed here.
bool is_path_command(const std::string& command) {
    static constexpr std::string_view kCommands[] = {"path|resolve_directory", "path|resolve",  "path|normalize",
                                                     "path|join",              "path|dirname",  "path|extname",
                                                     "path|basename",          "path|is_absolute"};
    return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

Result<std::string> answer_path_command(const std::string& command, const PageArgs& args,
                                        const BaseFolderLookup& folders) {
    auto bad = [&](const char* key) { return fail(fmt::format("命令 {} 的参数 {} 无效", command, key)); };
    // Wraps a result as a JSON string literal, such as a/b becoming "a/b" with its quotes.
    auto text = [](const std::string& value) { return dump(PageArgs(value)); };

    if (command == "path|resolve_directory") {
        auto name = text_arg(args, "directory");
        if (!name) return bad("directory");
        // The name must be one of kBaseFolders before the lookup is asked. A missing lookup, or
        // one that returns none, fails with a message of its own.
        if (std::find(std::begin(kBaseFolders), std::end(kBaseFolders), *name) == std::end(kBaseFolders))
            return fail(fmt::format("未知的基础目录: {}", *name));
        auto folder = folders ? folders(*name) : std::nullopt;
        if (!folder) return fail(fmt::format("此系统没有基础目录 {}", *name));
        auto sub = args.find("path");
        // A missing or null "path" counts as empty text; any other non-text value is refused.
        if (sub != args.end() && !sub->is_null() && !sub->is_string()) return bad("path");
        std::string below = sub != args.end() && sub->is_string() ? sub->get<std::string>() : "";
        // Example: folder "/home/u/.config" with path "sub/x" gives "/home/u/.config/sub/x"; with
        // no path it gives the folder itself.
        return text(join_texts({folder->string(), below}));
    }
    if (command == "path|join" || command == "path|resolve") {
        auto parts = texts_arg(args, "paths");
        if (!parts) return bad("paths");
        if (command == "path|join") return text(join_texts(*parts));
        // From the last part back to the first absolute one, else from the working folder.
        std::vector<std::string> used;
        // Example: ["/a", "b", "/c", "d"] keeps ["/c", "d"] and resolves to "/c/d". Empty parts
        // are skipped.
        for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
            if (it->empty()) continue;
            used.insert(used.begin(), *it);
            if (it->front() == '/') break;
        }
        if (used.empty() || used.front().front() != '/') {
            std::error_code ec;
            // current_path with an error code returns an empty path on failure. join_texts then
            // skips that empty part, so the result stays relative.
            used.insert(used.begin(), std::filesystem::current_path(ec).string());
        }
        // Stripping makes resolve never end in '/', except for the root itself: ["/a/"] gives
        // "/a".
        return text(strip_trailing_slashes(join_texts(used)));
    }
    auto path = text_arg(args, "path");
    if (!path) return bad("path");
    if (command == "path|normalize") return text(normalize_path_text(*path));
    if (command == "path|dirname") return text(dirname_text(*path));
    if (command == "path|extname") return text(extname_text(*path));
    if (command == "path|basename") return text(basename_text(*path, text_arg(args, "ext")));
    // The answer is a bare JSON boolean rather than a string; empty text counts as not absolute.
    if (command == "path|is_absolute") return std::string(!path->empty() && path->front() == '/' ? "true" : "false");
    // Reached by any other name, including "path|…" names that are not in the table.
    return fail(fmt::format("命令 {} 不存在", command));
}

}  // namespace ori::shell
