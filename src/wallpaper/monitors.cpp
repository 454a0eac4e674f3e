// Monitors as the shell lists them, and the window label every per-monitor record is keyed by.
#include <fmt/format.h>

#include "src/wallpaper/wallpaper.h"

namespace ori {

Result<std::vector<shell::Monitor>> list_monitors(App app) {
    auto monitors = app.sh().available_monitors();
    if (!monitors) return fail(fmt::format("枚举显示器失败: {}", monitors.error()));
    return std::move(*monitors);
}

std::string sanitize_monitor_name(const std::string& name) {
    std::string kept;
    kept.reserve(name.size());
    for (unsigned char c : name) {
        // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so non-ASCII characters drop out whole.
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        if (letter || digit || c == '_' || c == '-') kept.push_back(static_cast<char>(c));
    }
    return kept;
}

std::string wallpaper_label(const shell::Monitor& monitor, std::size_t index) {
    if (monitor.name) {
        std::string reduced = sanitize_monitor_name(*monitor.name);
        if (!reduced.empty()) return "wallpaper-" + reduced;
    }
    return fmt::format("wallpaper-{}", index);
}

}  // namespace ori
