#include "src/settings/settings.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

// Damaged settings files kept beside the settings: the first one (it may be the only one that
// still names a storage root) and the newest others.
constexpr std::size_t kDamagedCopiesKept = 5;
// Links followed at most from settings.json to the file it leads to, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The file that a save replaces: settings.json itself, or, when it is a link (managed dotfiles),
// the file at the end of the link, so that the link stays a link. A link to nothing yet leads to
// the file it names when that file's folder exists. A link to something other than a regular file
// (a device, a FIFO, a folder), or a chain that never ends, is replaced itself.
fs::path file_to_replace(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (current == path || errno != ENOENT) return path;
            struct stat folder {};
            const fs::path parent = current.parent_path();
            return ::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) ? current
                                                                                                         : path;
        }
        if (!S_ISLNK(st.st_mode)) return current == path || S_ISREG(st.st_mode) ? current : path;
        std::error_code ec;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec || next.empty()) return path;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;
}

std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// The damaged copies beside `file` (regular files named "<name>.damaged" or "<name>.damaged-…"),
// oldest first: the names carry the time they were kept.
std::vector<fs::path> damaged_copies(const fs::path& file) {
    const std::string base = file.filename().native() + ".damaged";
    const fs::path folder = file.parent_path();
    std::vector<fs::path> found;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != base && !(name.starts_with(base) && name.size() > base.size() && name[base.size()] == '-')) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            found.push_back(folder / entry->d_name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// Moves `from` to `to` unless something is there already (EEXIST then).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a second name, then the first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
    if (errno == EEXIST) return EEXIST;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Keeps the damaged `file` under a name of its own beside it, unless an identical copy is kept
// already; then drops the oldest copies but the first, down to kDamagedCopiesKept. 0 or errno.
int keep_damaged_copy(const fs::path& file, const std::optional<std::string>& content, std::size_t max_bytes) {
    std::vector<fs::path> copies = damaged_copies(file);
    if (content) {
        for (const fs::path& copy : copies) {
            const auto kept = read_small_file(copy, max_bytes, AT_FDCWD, Links::refuse);
            if (kept && *kept == *content) return 0;  // the save replaces it; nothing is lost
        }
    }
    const std::string stamped = file.filename().native() + ".damaged-" + utc_stamp();
    // Within one second the copies are numbered on from the last one, so that the names still sort
    // by age when an older copy of that second was dropped.
    int n = 1;
    for (const fs::path& copy : copies) {
        const std::string name = copy.filename().native();
        if (!name.starts_with(stamped)) continue;
        const int number = name.size() == stamped.size() ? 1 : std::atoi(name.c_str() + stamped.size() + 1);
        n = std::max(n, number + 1);
    }
    int err = EEXIST;
    for (; n < 100 && err == EEXIST; ++n) {
        const std::string name = n == 1 ? stamped : fmt::format("{}-{:02}", stamped, n);
        err = rename_no_replace(file, file.parent_path() / name);
    }
    if (err != 0) return err;
    copies = damaged_copies(file);
    while (copies.size() > kDamagedCopiesKept) {
        ::unlink(copies[1].c_str());
        copies.erase(copies.begin() + 1);
    }
    return 0;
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
    const fs::path file = file_to_replace(*path);

    // What is there now decides how it may be replaced. A file that exists but cannot be read
    // (another user's, an I/O error) may hold a storage root: it loaded as the defaults, and
    // writing those over it would strand the media there. It is never replaced.
    bool damaged = false;
    std::optional<std::string> damaged_text;
    if (auto current = read_small_file(file, kSettingsMaxBytes)) {
        damaged = !parse_settings(*current).has_value();
        if (damaged) damaged_text = std::move(*current);
    } else if (current.error().kind == SmallFileError::unreadable) {
        return fail(fmt::format("读取现有配置失败，为免覆盖其中的设置未保存: {}", os_error_text(current.error().error)));
    } else {
        // Too large counts as damaged; a FIFO, a device or a link to one holds nothing to keep.
        damaged = current.error().kind == SmallFileError::too_large;
    }
    if (is_read_only_file(file)) return fail(fmt::format("替换配置失败: {}", os_error_text(EACCES)));

    // A damaged file loaded as the defaults. Keep it beside the new one, so a custom storage root
    // or the assignments it names can still be recovered by hand.
    const auto keep_damaged = [&]() -> int { return damaged ? keep_damaged_copy(file, damaged_text, kSettingsMaxBytes) : 0; };
    auto replaced = replace_file(file, serialize_settings(settings), 0644, keep_damaged);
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
