/*
 * Answers the read-only window queries a page may send, working only from the facts a shell has
 * gathered about one window and its screen, and marks the shell commands that pages are refused.
 * is_window_query decides whether a command is in the query set. answer_window_query then turns
 * each query into JSON text, building monitor objects and testing points against monitor
 * rectangles. monitor_of_rect picks a monitor for a rectangle by overlap area, or by centre
 * distance when nothing overlaps. is_unoffered_command matches by area prefix or by exact name,
 * and unoffered_error words the refusal.
 */
#include "platform/shell/window_queries.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace ori::shell {

namespace {

// Compact output; invalid UTF-8, such as in a title, is replaced instead of throwing, so every
// query still gets an answer.
std::string dump(const PageArgs& j) { return j.dump(-1, ' ', false, PageArgs::error_handler_t::replace); }

// An absent monitor becomes JSON null, and an unnamed one gets a null name rather than an empty
// string.
PageArgs monitor_json(const std::optional<Monitor>& m) {
    if (!m) return nullptr;
    PageArgs j = PageArgs::object();
    j["name"] = m->name ? PageArgs(*m->name) : PageArgs(nullptr);
    j["size"] = PageArgs{{"width", m->width}, {"height", m->height}};
    j["position"] = PageArgs{{"x", m->x}, {"y", m->y}};
    j["scaleFactor"] = m->scale_factor;
    return j;
}

// Half-open test: left and top edges are inside, right and bottom are not, so with x = 0 and width
// = 1920, 1919 is inside and 1920 is not. The long long sums keep x + width from overflowing int.
bool contains(const Monitor& m, long long x, long long y) {
    return x >= m.x && y >= m.y && x < static_cast<long long>(m.x) + m.width &&
           y < static_cast<long long>(m.y) + m.height;
}

// A missing key, a non-number, NaN and infinity all count as an invalid argument.
std::optional<double> number_arg(const PageArgs& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

}  // namespace

bool is_window_query(const std::string& command) {
    static constexpr std::string_view kQueries[] = {
        "window|get_all_windows", "window|scale_factor",   "window|inner_position",   "window|outer_position",
        "window|inner_size",      "window|outer_size",     "window|is_fullscreen",    "window|is_minimized",
        "window|is_maximized",    "window|is_focused",     "window|is_decorated",     "window|is_resizable",
        "window|is_maximizable",  "window|is_minimizable", "window|is_closable",      "window|is_visible",
        "window|is_enabled",      "window|is_always_on_top", "window|title",          "window|theme",
        "window|current_monitor", "window|primary_monitor", "window|monitor_from_point",
        "window|available_monitors", "window|cursor_position",
    };
    return std::find(std::begin(kQueries), std::end(kQueries), command) != std::end(kQueries);
}

// Example: a window at (1800, 0) sized 200×100, with A at (0, 0) and B at (1920, 0), both
// 1920×1080. It overlaps A by 120×100 = 12000 and B by 80×100 = 8000, so A wins.
std::optional<Monitor> monitor_of_rect(const std::vector<Monitor>& monitors, int x, int y, int width, int height) {
    const Monitor* best = nullptr;
    long long best_area = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const auto& m : monitors) {
        long long left = std::max<long long>(x, m.x), top = std::max<long long>(y, m.y);
        long long right = std::min<long long>(static_cast<long long>(x) + width, static_cast<long long>(m.x) + m.width);
        long long bottom =
            std::min<long long>(static_cast<long long>(y) + height, static_cast<long long>(m.y) + m.height);
        // Zero when the rectangles only touch at an edge or are apart.
        long long area = right > left && bottom > top ? (right - left) * (bottom - top) : 0;
        double cx = x + width / 2.0 - (m.x + m.width / 2.0), cy = y + height / 2.0 - (m.y + m.height / 2.0);
        double distance = std::hypot(cx, cy);
        // The strict comparison keeps the earlier monitor when two positive areas are equal.
        // Distance decides only while no monitor seen so far overlaps; once one does, it is
        // ignored.
        if (area > best_area || (area == best_area && best_area == 0 && distance < best_distance)) {
            best = &m;
            best_area = area;
            best_distance = distance;
        }
    }
    // Empty monitor list: no monitor.
    return best ? std::optional(*best) : std::nullopt;
}

Result<std::string> answer_window_query(const std::string& command, const PageArgs& args, const WindowFacts& w,
                                        const ScreenFacts& screen) {
    // Booleans are answered as bare JSON literals, the same text dump would give.
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    if (command == "window|get_all_windows") return dump(PageArgs(screen.windows));
    if (command == "window|scale_factor") return dump(PageArgs(w.scale_factor));
    if (command == "window|inner_position") return dump(PageArgs{{"x", w.inner_x}, {"y", w.inner_y}});
    if (command == "window|outer_position") return dump(PageArgs{{"x", w.outer_x}, {"y", w.outer_y}});
    if (command == "window|inner_size") return dump(PageArgs{{"width", w.inner_width}, {"height", w.inner_height}});
    if (command == "window|outer_size") return dump(PageArgs{{"width", w.outer_width}, {"height", w.outer_height}});
    if (command == "window|is_fullscreen") return flag(w.fullscreen);
    if (command == "window|is_minimized") return flag(w.minimized);
    if (command == "window|is_maximized") return flag(w.maximized);
    if (command == "window|is_focused") return flag(w.focused);
    if (command == "window|is_decorated") return flag(w.decorated);
    if (command == "window|is_resizable") return flag(w.resizable);
    if (command == "window|is_maximizable") return flag(w.maximizable);
    if (command == "window|is_minimizable") return flag(w.minimizable);
    if (command == "window|is_closable") return flag(w.closable);
    if (command == "window|is_visible") return flag(w.visible);
    if (command == "window|is_enabled") return flag(w.enabled);
    if (command == "window|is_always_on_top") return flag(w.always_on_top);
    if (command == "window|title") return dump(PageArgs(w.title));
    if (command == "window|theme") return dump(PageArgs(w.theme));
    if (command == "window|current_monitor") return dump(monitor_json(w.monitor));
    if (command == "window|primary_monitor") return dump(monitor_json(screen.primary));
    if (command == "window|available_monitors") {
        PageArgs list = PageArgs::array();
        for (const auto& m : screen.monitors) list.push_back(monitor_json(m));
        return dump(list);
    }
    if (command == "window|monitor_from_point") {
        auto x = number_arg(args, "x"), y = number_arg(args, "y");
        // The error names x when x is invalid, even if y is invalid too.
        if (!x || !y) return fail(fmt::format("命令 {} 的参数 {} 无效", command, x ? "y" : "x"));
        std::optional<Monitor> found;
        for (const auto& m : screen.monitors)
            if (contains(m, static_cast<long long>(std::floor(*x)), static_cast<long long>(std::floor(*y)))) {
                found = m;
                break;
            }
        return dump(monitor_json(found));
    }
    if (command == "window|cursor_position") {
        // An unknown cursor position is an error, not null.
        if (!screen.cursor) return fail("无法读取鼠标位置");
        return dump(PageArgs{{"x", screen.cursor->first}, {"y", screen.cursor->second}});
    }
    return fail(fmt::format("命令 {} 不存在", command));
}

bool is_unoffered_command(const std::string& command) {
    // Whole areas are refused by prefix, so any command starting with "tray|" or "menu|" is
    // unoffered, whatever follows it.
    static constexpr std::string_view kAreas[] = {"image|", "menu|", "tray|", "webview|", "resources|"};
    for (auto area : kAreas)
        if (command.starts_with(area)) return true;
    static constexpr std::string_view kCommands[] = {
        "app|tauri_version",     "app|bundle_type",   "app|supports_multiple_windows", "app|register_listener",
        "app|remove_listener",   "window|activity_name", "window|scene_identifier",
        "window|internal_toggle_maximize",
    };
    return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

std::string unoffered_error(const std::string& command) {
    return fmt::format("命令 {} 在此平台上不提供给页面", command);
}

}  // namespace ori::shell
