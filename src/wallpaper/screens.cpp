// The screen list of the main page: monitors with what each one shows.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace {
// Builds one screen as an ordered JSON object, so the keys come out in this insertion order.
nlohmann::ordered_json screen_object(const ScreenInfo& screen) {
    nlohmann::ordered_json object;
    object["label"] = screen.label;
    object["name"] = screen.name;
    object["width"] = screen.width;
    object["height"] = screen.height;
    // A screen with no recorded wallpaper still gets the key, set to JSON null.
    object["wallpaperPath"] = screen.wallpaperPath ? nlohmann::ordered_json(*screen.wallpaperPath) : nullptr;
    return object;
}

std::string dump(const nlohmann::ordered_json& value) {
    // Compact output with no indentation; ensure_ascii is false, so non-ASCII monitor names stay
    // UTF-8; invalid UTF-8 is replaced with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string serialize_screen_info(const ScreenInfo& screen) { return dump(screen_object(screen)); }

std::string serialize_screen_list(const std::vector<ScreenInfo>& screens) {
    auto array = nlohmann::ordered_json::array();
    // Keeps the monitors' order; an empty vector serializes as "[]".
    for (const auto& screen : screens) array.push_back(screen_object(screen));
    return dump(array);
}

Result<std::vector<ScreenInfo>> list_screens(App app) {
    // Held across the monitor query so that the list and the paths belong to one moment.
    auto media = attached_media().lock();
    // When the lock is poisoned, the call fails with the shared lock-error message before any
    // monitor query runs.
    if (media.poisoned()) return fail("状态锁异常");

    auto monitors = list_monitors(app);
    if (!monitors) return fail(monitors.error());

    std::vector<ScreenInfo> screens;
    screens.reserve(monitors->size());
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const auto& monitor = (*monitors)[i];
        ScreenInfo screen;
        screen.label = wallpaper_label(monitor, i);
        // For a monitor with no name, the fallback numbers from 1: the third monitor (i = 2) gets
        // number 3.
        screen.name = monitor.name ? *monitor.name : fmt::format("显示器 {}", i + 1);
        screen.width = monitor.width;
        screen.height = monitor.height;
        // The path is filled only when the label is a key in the attached-media map. Otherwise it
        // stays empty and serializes as null.
        if (auto found = media->find(screen.label); found != media->end()) screen.wallpaperPath = found->second;
        screens.push_back(std::move(screen));
    }
    return screens;
}

// Polls restore_done every 50 ms on the app clock for up to 10 s, so the list can include restored
// wallpapers. After the deadline it lists whatever is attached at that point.
Result<std::vector<ScreenInfo>> get_screens_task(App app) {
    using namespace std::chrono_literals;
    const auto deadline = app.clock->now() + 10s;
    while (!restore_done.load() && app.clock->now() < deadline) app.clock->sleep_for(50ms);
    return list_screens(app);
}

}  // namespace ori
