// Start-up restore of the saved per-monitor assignment.
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/log.h"
#include "src/gallery/gallery.h"
#include "src/lib/entry.h"
#include "src/settings/settings.h"
#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace {
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_attach_error(App app, const std::string& message) {
    set_attach_error(message);
    (void)app.sh().emit("wallpaper:attach-error", json_string(message));
}

bool is_existing_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

std::string file_name_part(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}
}  // namespace

RestoreOutcome restore_entry(App app, const std::string& label, const std::string& path,
                             const RestoreOptions& options) {
    if (!is_existing_regular_file(path)) {
        log_line(fmt::format("[wallpaper] 跳过 {}：文件不存在 {}", label, path));
        return RestoreOutcome::Skipped;
    }

    if (auto obstacle = media_obstacle(app, path)) {
        log_line(fmt::format("[wallpaper] 跳过 {}：{}（{}）", label, obstacle->text, path));
        if (obstacle->unreadable)
            report_attach_error(app, fmt::format("已跳过「{}」：无法读取该视频，它不能作为壁纸播放：{}",
                                                 file_name_part(path), obstacle->text));
        else
            report_attach_error(app, fmt::format("已跳过「{}」：{}。请在画廊中右键该素材，使用「一键修复」后再应用",
                                                 file_name_part(path), obstacle->text));
        return RestoreOutcome::Skipped;
    }

    if (auto attached = attach_wallpapers(app, label); !attached) {
        log_line(fmt::format("[wallpaper] 恢复 {} 挂载失败: {}", label, attached.error()));
        report_attach_error(app, options.attach_failed_prefix + attached.error());
        if (started_hidden.load()) show_main_window(app);
        return RestoreOutcome::Failed;
    }

    bool owed = false;
    {
        auto media = attached_media().lock();
        if (!media.poisoned()) {
            if (options.still_wanted && !options.still_wanted(*media)) {
                log_line(fmt::format("[wallpaper] {} 的分配已在恢复期间改变，不再恢复", label));
                return RestoreOutcome::Superseded;
            }
            (*media)[label] = path;
            // A page that already asked and got nothing will not ask again: hand it the
            // media now, while the record is held, so it cannot miss both.
            const bool asked = unanswered_media_queries().erase(label) > 0;
            owed = (asked || options.page_waiting) && send_media_to_window(app, label, path);
        }
    }
    if (owed) send_pause_state(app, label);
    log_line(fmt::format("[wallpaper] 已恢复 {}", label));
    return RestoreOutcome::Restored;
}

void restore_assignments(App app) {
    clear_attach_error();

    const Settings settings = load_settings_locked(app);
    const auto& saved = settings.wallpaperAssignments;
    if (saved.empty()) return;

    log_line(fmt::format("[wallpaper] 恢复上次的壁纸分配（{} 项）", saved.size()));

    auto monitors = list_monitors(app);
    if (!monitors) {
        log_line(fmt::format("[wallpaper] 恢复失败：{}", monitors.error()));
        return;
    }
    // What the monitors looked like to the restore: later changes are followed from here.
    note_restored_layout(*monitors);

    RestoreOptions options;
    options.attach_failed_prefix = "启动恢复动态壁纸失败：";
    std::optional<std::string> last_restored;
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const std::string label = wallpaper_label((*monitors)[i], i);
        auto entry = saved.find(label);
        if (entry == saved.end()) continue;
        const std::string& path = entry->second;
        if (restore_entry(app, label, path, options) == RestoreOutcome::Restored) last_restored = path;
    }

    if (last_restored) {
        auto last = last_applied_media().lock();
        if (!last.poisoned()) *last = *last_restored;
    }
}

void startup_restore_task(App app) {
    try {
        restore_assignments(app);
    } catch (const std::exception& e) {
        // The screen list waits for restore_done, so it must be set however the restore ended.
        log_line(fmt::format("[wallpaper] 恢复失败：{}", e.what()));
    }
    restore_done.store(true);
    start_meta_backfill(app);
    // From here on every change of the monitor layout moves, hides or restores wallpapers.
    follow_monitor_layout(app);
}

void spawn_startup_restore(App app) {
    // Registered before the restore lists the monitors, so that no change after that is missed.
    watch_monitor_layout(app);
    app.sh().runtime().spawn_blocking_detached([app] { startup_restore_task(app); });
}

}  // namespace ori
