#pragma once
// The desktop wallpaper host: wallpaper windows in the desktop layer, monitors and labels,
// apply / clear / restore, the user pause and the screen list.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

// ---- monitors and labels ----
Result<std::vector<shell::Monitor>> list_monitors(App app);
std::string sanitize_monitor_name(const std::string& name);
std::string wallpaper_label(const shell::Monitor& monitor, std::size_t index);

// ---- desktop layer ----
Status attach_wallpapers(App app, const std::optional<std::string>& label);
Status detach_wallpapers(App app, const std::optional<std::string>& label);
extern std::atomic<bool> dpi_unaware_mode;
// The steps of an attach, for the callers above and for tests.
Status create_and_attach_windows(App app, const std::optional<std::string>& label);
win32::Hwnd find_icon_host(App app, win32::Hwnd progman);
void fill_child_windows(App app, win32::Hwnd window, std::int32_t width, std::int32_t height);
std::vector<std::string> collect_wallpaper_windows_for_label(App app, const std::optional<std::string>& label);
// The event-loop thread's DPI context saved by the last switch to DPI-unaware (none before).
std::optional<win32::DpiContext> saved_dpi_context();

// ---- apply, clear, restore ----
struct WallpaperMedia {
    std::string path;
    std::string kind;
    bool fullscreenPaused = false;
    bool userPaused = false;
};
std::string serialize_wallpaper_media(const std::optional<WallpaperMedia>& media);  // "null" when none

extern std::atomic<bool> user_paused;
extern std::atomic<bool> restore_done;

Status apply_wallpaper(App app, const std::string& path, const std::optional<std::string>& label);
Status clear_wallpaper(App app, const std::optional<std::string>& label);
void spawn_startup_restore(App app);
void startup_restore_task(App app);
Status apply_user_pause(App app, bool paused);
std::optional<WallpaperMedia> get_wallpaper_media(App app, const std::string& label);
std::optional<std::string> get_last_attach_error();
bool is_wallpaper_active(App app);
bool is_media_in_use(const std::string& path);
void clear_last_applied_media();
// A copy of last_applied_media; the error "状态锁异常" when its lock is poisoned.
Result<std::optional<std::string>> copy_last_applied_media();
std::vector<std::string> collect_wallpaper_windows(App app);

// ---- screen list ----
struct ScreenInfo {
    std::string label;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> wallpaperPath;
};
std::string serialize_screen_list(const std::vector<ScreenInfo>& screens);
Result<std::vector<ScreenInfo>> list_screens(App app);
Result<std::vector<ScreenInfo>> get_screens_task(App app);

// ---- wallpaper page log ----
void log_wallpaper_debug(const std::string& payload_json);
// The same listener as a single call.
void log_wallpaper_debug_once(const std::string& payload_json);
// A wallpaper page whose video failed to load ("wallpaper:media-error", payload {label, code}):
// when that window still shows recorded media, the user is told as after a failed restore
// (`last_attach_error` and "wallpaper:attach-error").
inline constexpr const char* kMediaErrorEvent = "wallpaper:media-error";
void report_wallpaper_media_error(App app, const std::string& payload_json);

}  // namespace ori
