#pragma once
// The settings file settings.json and the resolution of the storage folders.
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/common/app.h"
#include "src/common/poison_lock.h"
#include "src/common/result.h"

namespace ori {

struct Settings {
    bool fullscreenPause = true;
    std::map<std::string, std::string> wallpaperAssignments;  // window label -> media path
    std::optional<std::string> storageRoot;
    bool operator==(const Settings&) const = default;
};

struct SettingsView {
    Settings settings;
    std::string resolvedWallpapersDir;
    std::string defaultStorageRoot;
    bool defaultDirsExist = false;
    bool customStorageActive = false;
};

// Held around every read of the settings file and every read-modify-write. Poisoning is ignored.
std::mutex& settings_lock();
// In-memory copy of Settings.fullscreenPause, refreshed by every load.
extern std::atomic<bool> fullscreen_pause_enabled;

Result<std::filesystem::path> settings_file_path(App app);
Settings load_settings(App app);                 // never fails; defaults on any problem
Status save_settings(App app, const Settings& settings);
Settings load_settings_locked(App app);
// Parses settings text by the reader rules; nullopt means "use the defaults".
std::optional<Settings> parse_settings(std::string_view text);
// The writer format of settings.json.
std::string serialize_settings(const Settings& settings);
std::string serialize_settings_view(const SettingsView& view);

void replace_all_assignments(App app, const std::vector<std::string>& labels, const std::string& path);
void set_assignment(App app, const std::string& label, const std::string& path);
void clear_assignments(App app);
void remove_assignment(App app, const std::string& label);
Status set_storage_root_setting(App app, const std::string& root, const std::filesystem::path& old_gallery_dir);
void drop_assignments_under(Settings& settings, const std::filesystem::path& folder);

// The `wallpapers` ("壁纸目录") or `backup` ("备份目录") folder of the storage root in use,
// created when missing.
Result<std::filesystem::path> resolve_storage_dir(App app, const std::string& name, const std::string& label);
bool is_custom_storage_active(App app);

// Commands.
Result<SettingsView> get_settings(App app);
Status set_fullscreen_pause(App app, bool enabled);

}  // namespace ori
