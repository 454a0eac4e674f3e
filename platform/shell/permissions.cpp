/*
 * Decides whether a page in a given window may call one of the shell's own commands. Each
 * capability of the context is tried in turn. A capability can apply only to locally loaded pages,
 * must have a window pattern that matches the whole label, and must hold a permission set that
 * names the command, either exactly or after an area prefix. Window patterns use a '*' matcher
 * that backtracks to the most recent star.
 */
#include "platform/shell/permissions.h"

#include <algorithm>

namespace ori::shell {

namespace {

// A granted name matches the command itself, or with the area prefix of the grant tables
// ("core:event|listen" grants "event|listen").
bool grants(const PermissionSet& set, const std::string& command) {
    return std::any_of(set.commands.begin(), set.commands.end(), [&](const std::string& name) {
        if (name == command) return true;
        // The prefix ends at the first colon, so "core:event|listen" compares its tail
        // "event|listen" with the command. A name without a colon only matches when it is exactly
        // the command.
        auto colon = name.find(':');
        return colon != std::string::npos && name.compare(colon + 1, std::string::npos, command) == 0;
    });
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == text[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // This is the backtracking step: the last '*' takes one more character of text and
            // matching resumes just after it. Tracing "a*c" against "abc": 'a' matches, the '*'
            // marks n = 1, 'c' then fails on 'b', so mark becomes 2 and 'c' matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool label_matches(const std::string& pattern, const std::string& label) { return wildcard_match(pattern, label); }

bool shell_command_allowed(const AppContext& context, const std::string& label, const std::string& command,
                           bool page_is_local) {
    for (const auto& capability : context.capabilities) {
        if (capability.local_pages_only && !page_is_local) continue;
        bool window_ok = std::any_of(capability.window_patterns.begin(), capability.window_patterns.end(),
                                     [&](const std::string& pattern) { return label_matches(pattern, label); });
        if (!window_ok) continue;
        for (const auto& set : capability.permissions)
            if (grants(set, command)) return true;
    }
    return false;
}

}  // namespace ori::shell
