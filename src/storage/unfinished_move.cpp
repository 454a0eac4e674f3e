// A move that was cut short (the program killed, the machine off) leaves a half-made copy at its
// target. The move marks the target before it copies anything and notes the target in the
// configuration folder; the next attempt at that target, or the next start, knows the copy for
// its own and removes it. A folder without the mark is never removed.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"
#include "src/gallery/gallery.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/storage/storage_internal.h"
#include "src/storage/tree_copy.h"

namespace ori::storage_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerText =
    "Oriselle is moving its storage here. Until the move ends, the wallpapers and backup folders "
    "beside this file are an unfinished copy.\n";
constexpr std::size_t kNoteMaxBytes = 64 * 1024;

Result<fs::path> note_path(App app) {
    auto dir = app.sh().app_config_dir();
    if (!dir) return fail(dir.error());
    return *dir / "storage-move.json";
}

// The target that the note names, when there is a readable note.
std::optional<fs::path> noted_target(App app) {
    const auto path = note_path(app);
    if (!path) return std::nullopt;
    const auto text = read_small_file(*path, kNoteMaxBytes, AT_FDCWD, Links::refuse);
    if (!text) return std::nullopt;
    const auto parsed = parse_strict_json(*text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    const auto it = parsed->value.find("target");
    if (it == parsed->value.end() || !it->is_string()) return std::nullopt;
    const std::string& target = it->get_ref<const std::string&>();
    if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(target);
}

void remove_note(App app) {
    if (const auto path = note_path(app)) {
        if (::unlink(path->c_str()) == 0) sync_folder(path->parent_path());
    }
}

bool same_place(const fs::path& a, const fs::path& b) {
    if (folded_path_text(a) == folded_path_text(b)) return true;
    const auto id = file_id(a);
    return id && id == file_id(b);
}

}  // namespace

// Removes the copy's folder with what it holds. A folder that was a link to an empty folder when
// the move began keeps its link; only what the copy put behind it goes.
void remove_copy_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_symlink(folder, ec)) {
        remove_tree(folder, ec);
        return;
    }
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        remove_tree(it->path(), ignored);
    }
}

fs::path move_marker_path(const fs::path& target) { return target / ".oriselle-move-unfinished"; }

bool has_move_marker(const fs::path& target) {
    const auto text = read_small_file(move_marker_path(target), kNoteMaxBytes, AT_FDCWD, Links::refuse);
    return text && *text == kMarkerText;
}

Status mark_unfinished_move(App app, const fs::path& target) {
    // The note first: a marker that nothing notes is still found by an attempt at that target.
    const auto note = note_path(app);
    if (!note) return fail(note.error());
    std::error_code ec;
    fs::create_directories(note->parent_path(), ec);
    std::string text = "{\"target\":";
    append_json_string(text, path_to_lossy_string(target));
    text += "}";
    if (auto written = replace_file(*note, text); !written)
        return fail(fmt::format("写入 {} 失败: {}", path_to_lossy_string(*note), os_error_text(written.error().error)));
    if (auto written = replace_file(move_marker_path(target), kMarkerText); !written) {
        remove_note(app);
        return fail(fmt::format("写入 {} 失败: {}", path_to_lossy_string(move_marker_path(target)),
                                copy_error_text(written.error().error)));
    }
    return {};
}

void unmark_move(App app, const fs::path& target) {
    if (::unlink(move_marker_path(target).c_str()) == 0) sync_folder(target);
    remove_note(app);
}

bool remove_unfinished_copy(App app, const fs::path& target) {
    if (!has_move_marker(target)) return false;
    // Never anything in use: the folders of the root the program uses now, or what holds them.
    const Settings settings = load_settings_locked(app);
    fs::path in_use;
    std::error_code ec;
    if (settings.storageRoot && fs::is_directory(fs::path(*settings.storageRoot), ec))
        in_use = *settings.storageRoot;
    else if (auto local = app.sh().app_local_data_dir())
        in_use = *local;
    if (!in_use.empty() && same_place(in_use, target)) return false;
    for (const char* name : {"wallpapers", "backup"}) {
        const fs::path copy = target / name;
        for (const fs::path& used : {in_use, in_use / "wallpapers", in_use / "backup"}) {
            if (in_use.empty()) break;
            if (same_place(copy, used) || dir_within_or_equal(copy, used) || dir_within_or_equal(used, copy))
                return false;
        }
    }
    remove_copy_folder(target / "wallpapers");
    remove_copy_folder(target / "backup");
    return true;
}

}  // namespace ori::storage_detail

namespace ori {

void recover_unfinished_migration(App app) {
    namespace sd = storage_detail;
    const auto target = sd::noted_target(app);
    if (!target) {
        sd::remove_note(app);  // nothing readable to act on
        return;
    }
    std::error_code ec;
    // Its disk not connected: the copy is dealt with when it is back.
    if (!std::filesystem::is_directory(*target, ec)) return;
    const Settings settings = load_settings_locked(app);
    if (settings.storageRoot && sd::same_place(std::filesystem::path(*settings.storageRoot), *target)) {
        // Cut short after the switch: the copy is the storage in use, complete.
        sd::unmark_move(app, *target);
        return;
    }
    if (sd::remove_unfinished_copy(app, *target))
        log_line(fmt::format("[storage] 已清理上次未完成的迁移在 {} 留下的副本", path_to_lossy_string(*target)));
    sd::unmark_move(app, *target);
}

}  // namespace ori
