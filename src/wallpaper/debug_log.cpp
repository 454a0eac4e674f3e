// The native end of the wallpaper page's layout report.
#include <fmt/format.h>

#include "src/common/log.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

void log_wallpaper_debug(const std::string& payload_json) {
    log_line(fmt::format("[wallpaper-debug] {}", payload_json));
}

void log_wallpaper_debug_once(const std::string& payload_json) { log_wallpaper_debug(payload_json); }

}  // namespace ori
