#include "src/settings/settings.h"

#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"
#include "src/settings/json_text.h"

namespace ori {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<bool> fullscreen_pause_enabled{true};

std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

constexpr const char* kFullscreenPause = "fullscreenPause";
constexpr const char* kAssignments = "wallpaperAssignments";
constexpr const char* kStorageRoot = "storageRoot";
// Far above any real settings file; a larger one is not read.
constexpr std::size_t kSettingsMaxBytes = 1 << 20;
// Another program's save, flushed to a disk that is busy with other writes, can take seconds.
constexpr auto kLockWait = std::chrono::seconds(5);

bool read_pause(const json& v, Settings& out) {
    if (!v.is_boolean()) return false;
    out.fullscreenPause = v.get<bool>();
    return true;
}

// A path with a NUL in it names another file than it says: every file call stops at the NUL.
bool is_path_text(const json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') == std::string::npos;
}

bool read_assignments(const json& v, Settings& out) {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> map;
    for (const auto& [label, path] : v.items()) {
        if (!is_path_text(path)) return false;
        map[label] = path.get<std::string>();
    }
    out.wallpaperAssignments = std::move(map);
    return true;
}

bool read_root(const json& v, Settings& out) {
    if (v.is_null()) {
        out.storageRoot.reset();
        return true;
    }
    if (!is_path_text(v)) return false;
    out.storageRoot = v.get<std::string>();
    return true;
}

// A settings file whose every write-permission bit is cleared is read-only, the way Windows treats
// its read-only attribute: it is never replaced, whoever runs the program.
bool is_read_only_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    return (st.permissions() & writable) == fs::perms::none;
}

bool ascii_iequal_prefix(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One read-modify-write under the lock, and under a lock between processes, so that a second
// program writing the same file cannot slip its change in between (and lose ours, or we its).
template <class Change>
Status modify_settings(App app, Change change) {
    std::lock_guard lock(settings_lock());
    FileLock between_processes;
    if (auto path = settings_file_path(app)) {
        std::error_code ec;
        fs::create_directories(path->parent_path(), ec);
        fs::path lock_file = *path;
        lock_file.replace_extension("json.lock");
        auto taken = FileLock::acquire(lock_file, kLockWait);
        if (!taken) return fail("配置文件正被其他程序写入，请稍后再试");
        between_processes = std::move(*taken);
    }
    Settings settings = load_settings(app);
    change(settings);
    return save_settings(app, settings);
}

void log_assignment_failure(const Status& saved) {
    if (!saved) log_line(fmt::format("[settings] 保存壁纸分配失败: {}", saved.error()));
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    const json& value = parsed->value;
    Settings out;
    if (value.is_object()) {
        for (const auto& key : parsed->repeated_top_keys)
            if (key == kFullscreenPause || key == kAssignments || key == kStorageRoot) return std::nullopt;
        if (auto it = value.find(kFullscreenPause); it != value.end() && !read_pause(*it, out)) return std::nullopt;
        if (auto it = value.find(kAssignments); it != value.end() && !read_assignments(*it, out)) return std::nullopt;
        if (auto it = value.find(kStorageRoot); it != value.end() && !read_root(*it, out)) return std::nullopt;
        return out;
    }
    if (value.is_array()) {
        if (value.size() > 3) return std::nullopt;
        if (value.size() > 0 && !read_pause(value[0], out)) return std::nullopt;
        if (value.size() > 1 && !read_assignments(value[1], out)) return std::nullopt;
        if (value.size() > 2 && !read_root(value[2], out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string serialize_settings(const Settings& settings) {
    std::string out = "{\n  \"fullscreenPause\": ";
    out += settings.fullscreenPause ? "true" : "false";
    out += ",\n  \"wallpaperAssignments\": {";
    if (!settings.wallpaperAssignments.empty()) {
        bool first = true;
        for (const auto& [label, path] : settings.wallpaperAssignments) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out, label);
            out += ": ";
            append_json_string(out, path);
        }
        out += "\n  ";
    }
    out += "},\n  \"storageRoot\": ";
    if (settings.storageRoot)
        append_json_string(out, *settings.storageRoot);
    else
        out += "null";
    out += "\n}";
    return out;
}

std::string serialize_settings_view(const SettingsView& view) {
    const Settings& s = view.settings;
    std::string out = "{\"fullscreenPause\":";
    out += s.fullscreenPause ? "true" : "false";
    out += ",\"wallpaperAssignments\":{";
    bool first = true;
    for (const auto& [label, path] : s.wallpaperAssignments) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, label);
        out.push_back(':');
        append_json_string(out, path);
    }
    out += "},\"storageRoot\":";
    if (s.storageRoot)
        append_json_string(out, *s.storageRoot);
    else
        out += "null";
    out += ",\"resolvedWallpapersDir\":";
    append_json_string(out, view.resolvedWallpapersDir);
    out += ",\"defaultStorageRoot\":";
    append_json_string(out, view.defaultStorageRoot);
    out += ",\"defaultDirsExist\":";
    out += view.defaultDirsExist ? "true" : "false";
    out += ",\"customStorageActive\":";
    out += view.customStorageActive ? "true" : "false";
    out += "}";
    return out;
}

Result<fs::path> settings_file_path(App app) {
    auto dir = app.sh().app_config_dir();
    if (!dir) return fail(dir.error());
    return *dir / "settings.json";
}

Settings load_settings(App app) {
    Settings settings;
    if (auto path = settings_file_path(app)) {
        if (auto text = read_small_file(*path, kSettingsMaxBytes)) {
            if (auto parsed = parse_settings(*text)) settings = std::move(*parsed);
        }
    }
    fullscreen_pause_enabled.store(settings.fullscreenPause, std::memory_order_relaxed);
    return settings;
}

Settings load_settings_locked(App app) {
    std::lock_guard lock(settings_lock());
    return load_settings(app);
}

Status save_settings(App app, const Settings& settings) {
    auto path = settings_file_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("创建配置目录失败: {}", os_error_text(ec)));

    // What is there now decides how it may be replaced. A file that exists but cannot be read
    // (another user's, an I/O error) may hold a storage root: it loaded as the defaults, and
    // writing those over it would strand the media there. It is never replaced.
    bool damaged = false;
    if (auto current = read_small_file(*path, kSettingsMaxBytes)) {
        damaged = !parse_settings(*current).has_value();
    } else if (current.error().kind == SmallFileError::unreadable) {
        return fail(fmt::format("读取现有配置失败，为免覆盖其中的设置未保存: {}", os_error_text(current.error().error)));
    } else {
        // Too large counts as damaged; a FIFO, a device or a link to one holds nothing to keep.
        damaged = current.error().kind == SmallFileError::too_large;
    }
    if (is_read_only_file(*path)) return fail(fmt::format("替换配置失败: {}", os_error_text(EACCES)));

    // A damaged file loaded as the defaults. Keep it beside the new one, so a custom storage root
    // or the assignments it names can still be recovered by hand.
    const auto keep_damaged = [&]() -> int {
        if (!damaged) return 0;
        fs::path copy = *path;
        copy.replace_extension("json.damaged");
        return ::rename(path->c_str(), copy.c_str()) == 0 ? 0 : errno;
    };
    auto replaced = replace_file(*path, serialize_settings(settings), 0644, keep_damaged);
    if (!replaced) {
        const std::string cause = os_error_text(replaced.error().error);
        if (replaced.error().at_rename) return fail(fmt::format("替换配置失败: {}", cause));
        return fail(fmt::format("写入配置失败: {}", cause));
    }
    return {};
}

void replace_all_assignments(App app, const std::vector<std::string>& labels, const std::string& path) {
    log_assignment_failure(modify_settings(app, [&](Settings& s) {
        s.wallpaperAssignments.clear();
        for (const auto& label : labels) s.wallpaperAssignments[label] = path;
    }));
}

void set_assignment(App app, const std::string& label, const std::string& path) {
    log_assignment_failure(modify_settings(app, [&](Settings& s) { s.wallpaperAssignments[label] = path; }));
}

void clear_assignments(App app) {
    log_assignment_failure(modify_settings(app, [](Settings& s) { s.wallpaperAssignments.clear(); }));
}

void remove_assignment(App app, const std::string& label) {
    log_assignment_failure(modify_settings(app, [&](Settings& s) { s.wallpaperAssignments.erase(label); }));
}

Status set_storage_root_setting(App app, const std::string& root, const fs::path& old_gallery_dir) {
    return modify_settings(app, [&](Settings& s) {
        s.storageRoot = root;
        drop_assignments_under(s, old_gallery_dir);
    });
}

void drop_assignments_under(Settings& settings, const fs::path& folder) {
    const std::string prefix = ascii_lower(lossy_path_text(folder));
    std::string with_separator = prefix;
    with_separator.push_back(static_cast<char>(fs::path::preferred_separator));
    auto& map = settings.wallpaperAssignments;
    for (auto it = map.begin(); it != map.end();) {
        const std::string& value = it->second;
        const bool under = (value.size() == prefix.size() && ascii_iequal_prefix(value, prefix)) ||
                           ascii_iequal_prefix(value, with_separator);
        it = under ? map.erase(it) : std::next(it);
    }
}

Result<fs::path> resolve_storage_dir(App app, const std::string& name, const std::string& label) {
    auto root = app.sh().app_local_data_dir();
    if (!root) return fail(root.error());
    fs::path chosen = *root / name;
    const Settings settings = load_settings_locked(app);
    if (settings.storageRoot) {
        std::error_code ec;
        const fs::path custom(*settings.storageRoot);
        if (fs::is_directory(custom, ec))
            chosen = custom / name;
        else
            log_line(fmt::format("[settings] 自定义存储位置不可用，回退默认位置：{}", *settings.storageRoot));
    }
    std::error_code ec;
    (void)fs::status(chosen, ec);
    if (ec) {
        std::error_code made;
        fs::create_directories(chosen, made);
        if (made) return fail(fmt::format("创建{}失败: {}", label, os_error_text(made)));
    }
    return chosen;
}

bool is_custom_storage_active(App app) {
    const Settings settings = load_settings_locked(app);
    if (!settings.storageRoot || settings.storageRoot->empty()) return false;
    std::error_code ec;
    return fs::is_directory(fs::path(*settings.storageRoot), ec);
}

Result<SettingsView> get_settings(App app) {
    SettingsView view;
    view.settings = load_settings_locked(app);
    auto root = app.sh().app_local_data_dir();
    if (!root) return fail(root.error());
    std::error_code ec;
    view.defaultDirsExist = fs::exists(*root / "wallpapers", ec) || fs::exists(*root / "backup", ec);
    auto wallpapers = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!wallpapers) return fail(wallpapers.error());
    view.resolvedWallpapersDir = lossy_path_text(*wallpapers);
    view.defaultStorageRoot = lossy_path_text(*root);
    view.customStorageActive = is_custom_storage_active(app);
    return view;
}

Status set_fullscreen_pause(App app, bool enabled) {
    auto saved = modify_settings(app, [&](Settings& s) { s.fullscreenPause = enabled; });
    if (!saved) return saved;
    fullscreen_pause_enabled.store(enabled, std::memory_order_relaxed);
    return {};
}

}  // namespace ori
