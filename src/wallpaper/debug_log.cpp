// The native end of the wallpaper page's reports: its layout, and a video it could not play.
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "src/common/log.h"
#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

void log_wallpaper_debug(const std::string& payload_json) {
    log_line(fmt::format("[wallpaper-debug] {}", payload_json));
}

void log_wallpaper_debug_once(const std::string& payload_json) { log_wallpaper_debug(payload_json); }

void report_wallpaper_media_error(App app, const std::string& payload_json) {
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return;
    const auto label = payload.find("label");
    if (label == payload.end() || !label->is_string()) return;
    const std::string& window = label->get_ref<const std::string&>();
    std::string code = "未知";
    if (const auto c = payload.find("code"); c != payload.end() && c->is_number_integer()) code = c->dump();

    std::string path;
    {
        auto media = attached_media().lock();
        if (media.poisoned()) return;
        const auto found = media->find(window);
        // A report from a page that no longer shows recorded media (cleared, replaced) is stale.
        if (found == media->end()) return;
        path = found->second;
    }
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty()) name = path;
    log_line(fmt::format("[wallpaper] {} 的视频无法播放（错误 {}）：{}", window, code, path));
    const std::string message =
        fmt::format("壁纸「{}」无法播放：视频文件已无法读取（可能被删除、截断或损坏），请重新导入或换一个素材", name);
    set_attach_error(message);
    (void)app.sh().emit("wallpaper:attach-error",
                        nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ori
