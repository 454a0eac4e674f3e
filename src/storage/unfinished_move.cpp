// A move that was cut short (the program killed, the machine off) leaves a half-made copy at its
// target, or, cut short after the switch, old folders that were not yet all deleted. The move
// marks the target before it copies anything and notes the target and the old folders in the
// configuration folder; the note stays until the old folders are deleted.
//
// What such a move left is told apart from the user's files by content alone, so that no kill at
// any point can make the program delete a file whose bytes exist nowhere else:
// - a copy that was never recorded: a file at the target goes only when its bytes are the start
//   of (or all of) the old file of that name, which is still there; everything else stays;
// - old folders after the switch: an old file goes only when the storage in use holds the same
//   bytes under the same name.
// A folder without the mark is never cleaned up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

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
// Up to this many names are given where files stayed; the rest are counted.
constexpr std::size_t kNamesShown = 10;

Result<fs::path> note_path(App app) {
    auto dir = app.sh().app_config_dir();
    if (!dir) return fail(dir.error());
    return *dir / "storage-move.json";
}

struct MoveNote {
    fs::path target;
    fs::path old_wallpapers, old_backup;  // empty when not noted
};

std::optional<fs::path> note_text_path(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(text);
}

// The note, when there is a readable one.
std::optional<MoveNote> read_note(App app) {
    const auto path = note_path(app);
    if (!path) return std::nullopt;
    const auto text = read_small_file(*path, kNoteMaxBytes, AT_FDCWD, Links::refuse);
    if (!text) return std::nullopt;
    const auto parsed = parse_strict_json(*text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    const auto target = note_text_path(parsed->value, "target");
    if (!target) return std::nullopt;
    MoveNote note{*target, {}, {}};
    note.old_wallpapers = note_text_path(parsed->value, "wallpapers").value_or(fs::path());
    note.old_backup = note_text_path(parsed->value, "backup").value_or(fs::path());
    return note;
}

void remove_note(App app) {
    if (const auto path = note_path(app)) {
        if (::unlink(path->c_str()) == 0) sync_folder(path->parent_path());
    }
}

// One folder, however each path spells it (the disk decides what letter case means).
bool same_place(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    const auto id = file_id(a);
    return id && id == file_id(b);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether every byte of the regular file `part` is the same byte at the same place in the
// regular file `whole` (which is at least as long; with `same_size`, exactly as long). Never true
// for one file under two names: then nothing would be left after removing either.
bool bytes_found_in(const fs::path& part, const fs::path& whole, bool same_size) {
    const Fd a{::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    const Fd b{::open(whole.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (a.fd < 0 || b.fd < 0) return false;
    struct stat sa {}, sb {};
    if (::fstat(a.fd, &sa) != 0 || ::fstat(b.fd, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode))
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return false;
    if (sa.st_size > sb.st_size || (same_size && sa.st_size != sb.st_size)) return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t done = 0; done < sa.st_size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(x.size()), sa.st_size - done));
        const ssize_t got = ::pread(a.fd, x.data(), want, done);
        if (got <= 0) return false;
        for (ssize_t have = 0; have < got;) {
            const ssize_t n = ::pread(b.fd, y.data() + have, static_cast<std::size_t>(got - have), done + have);
            if (n <= 0) return false;
            have += n;
        }
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got)) != 0) return false;
        done += got;
    }
    return true;
}

fs::path joined(const fs::path& root, const std::string& relative) {
    return relative.empty() ? root : root / relative;
}

// Removes from `folder` each file for which `goes`(its path, its path under the folder) holds,
// then the folders left empty for which `folder_goes` holds, then `folder` itself when it is
// empty (a link stays a link). What stays, "/"-separated under `folder`, sorted; and how many
// files went.
struct Sweep {
    std::vector<std::string> kept;
    std::size_t removed = 0;
};
Sweep sweep(const fs::path& folder, const std::function<bool(const fs::path&, const std::string&)>& goes,
            const std::function<bool(const std::string&)>& folder_goes) {
    Sweep result;
    std::vector<std::string> folders;
    walk_tree(folder, /*follow_links=*/false, [&](const TreeEntry& entry) {
        if (entry.relative.empty() || !entry.owned) return;
        if (entry.kind == TreeEntry::folder && !entry.link) {
            folders.push_back(entry.relative);
            return;
        }
        const fs::path path = joined(folder, entry.relative);
        if (entry.kind == TreeEntry::file && !entry.link && goes(path, entry.relative) &&
            ::unlink(path.c_str()) == 0) {
            ++result.removed;
            return;
        }
        result.kept.push_back(entry.relative);
    });
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const fs::path path = joined(folder, *it);
        if (folder_goes(*it) && ::rmdir(path.c_str()) == 0) continue;
        // Kept: name it when it is empty (a folder that holds something shows through what it holds).
        std::error_code ec;
        if (fs::is_empty(path, ec) && !ec) result.kept.push_back(*it + "/");
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(folder.c_str());
    std::sort(result.kept.begin(), result.kept.end());
    return result;
}

}  // namespace

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        if (i) out += "、";
        out += path_to_lossy_string(fs::path(names[i]));
    }
    if (names.size() > kNamesShown) out += fmt::format(" 等 {} 个", names.size());
    return out;
}

fs::path move_marker_path(const fs::path& target) { return target / ".oriselle-move-unfinished"; }

bool has_move_marker(const fs::path& target) {
    const auto text = read_small_file(move_marker_path(target), kNoteMaxBytes, AT_FDCWD, Links::refuse);
    return text && *text == kMarkerText;
}

Status mark_unfinished_move(App app, const fs::path& target, const fs::path& old_wallpapers,
                            const fs::path& old_backup) {
    // The note first: a marker that nothing notes is still found by an attempt at that target.
    const auto note = note_path(app);
    if (!note) return fail(note.error());
    std::error_code ec;
    fs::create_directories(note->parent_path(), ec);
    std::string text = "{\"target\":";
    append_json_string(text, path_to_lossy_string(target));
    for (const auto& [key, folder] : {std::pair{"wallpapers", &old_wallpapers}, std::pair{"backup", &old_backup}}) {
        if (folder->empty()) continue;
        text += fmt::format(",\"{}\":", key);
        append_json_string(text, path_to_lossy_string(*folder));
    }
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

void drop_move_marker(const fs::path& target) {
    if (::unlink(move_marker_path(target).c_str()) == 0) sync_folder(target);
}

void drop_move_note(App app) { remove_note(app); }

void unmark_move(App app, const fs::path& target) {
    drop_move_marker(target);
    remove_note(app);
}

CopyCleanUp remove_unfinished_copy(App app, const fs::path& target) {
    CopyCleanUp result;
    if (!has_move_marker(target)) return result;
    // Never anything in use: the folders of the root the program uses now, or what holds them.
    const Settings settings = load_settings_locked(app);
    fs::path in_use;
    std::error_code ec;
    if (settings.storageRoot && fs::is_directory(fs::path(*settings.storageRoot), ec))
        in_use = *settings.storageRoot;
    else if (auto local = app.sh().app_local_data_dir())
        in_use = *local;
    if (!in_use.empty() && same_place(in_use, target)) return result;
    for (const char* name : {"wallpapers", "backup"}) {
        const fs::path copy = target / name;
        for (const fs::path& used : {in_use, in_use / "wallpapers", in_use / "backup"}) {
            if (in_use.empty()) break;
            if (same_place(copy, used) || dir_within_or_equal(copy, used) || dir_within_or_equal(used, copy))
                return result;
        }
    }
    result.marked = true;
    // The copy was made from the folders the note names for this target; without them, from the
    // storage in use (where a move that was never recorded copied from).
    const auto note = read_note(app);
    const bool noted = note && same_place(note->target, target);
    for (const char* name : {"wallpapers", "backup"}) {
        const fs::path copy = target / name;
        const fs::path noted_source = !noted ? fs::path() : std::string_view(name) == "wallpapers" ? note->old_wallpapers
                                                                                                   : note->old_backup;
        const fs::path source = !noted_source.empty() && is_dir(noted_source) ? noted_source : in_use / name;
        if (dir_within_or_equal(copy, source)) continue;  // would compare the copy with itself
        std::error_code exists_ec;
        if (!fs::exists(fs::symlink_status(copy, exists_ec))) continue;
        const Sweep swept = sweep(
            copy,
            [&](const fs::path& path, const std::string& relative) {
                return bytes_found_in(path, source / relative, /*same_size=*/false);
            },
            [&](const std::string& relative) { return is_dir(source / relative); });
        result.removed += swept.removed;
        for (const std::string& kept : swept.kept) result.kept.push_back(std::string(name) + "/" + kept);
    }
    return result;
}

std::string kept_files_text(const std::vector<std::string>& kept) {
    return fmt::format("{} 个文件或文件夹不是上次未完成的迁移留下的，已原样保留：{}", kept.size(), names_text(kept));
}

}  // namespace ori::storage_detail

namespace ori {

namespace {

// After the switch: the old folders still hold files. Those whose bytes the storage in use holds
// under the same name go; the rest stay, and the log says where.
void finish_interrupted_deletion(const storage_detail::MoveNote& note) {
    namespace sd = storage_detail;
    std::size_t removed = 0;
    std::vector<std::string> leftovers;
    for (const auto& [old, name] : {std::pair{&note.old_wallpapers, "wallpapers"}, std::pair{&note.old_backup, "backup"}}) {
        if (old->empty() || !sd::is_dir(*old)) continue;
        const std::filesystem::path fresh = note.target / name;
        // Nothing of the storage in use, and never a folder compared with itself.
        if (sd::same_place(*old, fresh) || sd::dir_within_or_equal(*old, fresh) ||
            sd::dir_within_or_equal(fresh, *old) || sd::dir_within_or_equal(*old, note.target))
            continue;
        const sd::Sweep swept = sd::sweep(
            *old,
            [&](const std::filesystem::path& path, const std::string& relative) {
                return sd::bytes_found_in(path, fresh / relative, /*same_size=*/true);
            },
            [](const std::string&) { return true; });
        removed += swept.removed;
        if (!swept.kept.empty())
            leftovers.push_back(fmt::format("旧目录 {} 中还有 {} 个文件没有搬到新位置，仍留在原处：{}",
                                            path_to_lossy_string(*old), swept.kept.size(), sd::names_text(swept.kept)));
    }
    if (removed == 0 && leftovers.empty()) return;
    std::string line = fmt::format("[storage] 上次迁移删除旧目录时中断，已删除其中 {} 个已复制到新位置的文件", removed);
    for (const std::string& leftover : leftovers) line += "；" + leftover;
    log_line(line);
}

}  // namespace

void recover_unfinished_migration(App app) { (void)storage_detail::recover_move(app, nullptr); }

storage_detail::CopyCleanUp storage_detail::recover_move(App app, std::filesystem::path* cleaned_target) {
    namespace sd = storage_detail;
    const auto note = sd::read_note(app);
    if (!note) {
        sd::remove_note(app);  // nothing readable to act on
        return {};
    }
    // Its disk not connected: what the move left is dealt with when it is back.
    if (!sd::is_dir(note->target)) return {};
    const Settings settings = load_settings_locked(app);
    if (settings.storageRoot && sd::same_place(std::filesystem::path(*settings.storageRoot), note->target)) {
        // Cut short after the switch: the copy is the storage in use, complete; the deletion of
        // the old folders is finished.
        sd::drop_move_marker(note->target);
        finish_interrupted_deletion(*note);
        sd::remove_note(app);
        return {};
    }
    const sd::CopyCleanUp cleaned = sd::remove_unfinished_copy(app, note->target);
    if (cleaned.marked) {
        std::string line =
            fmt::format("[storage] 已清理上次未完成的迁移在 {} 留下的副本", path_to_lossy_string(note->target));
        if (!cleaned.kept.empty()) line += "；其中 " + sd::kept_files_text(cleaned.kept);
        log_line(line);
    }
    sd::unmark_move(app, note->target);
    if (cleaned_target) *cleaned_target = note->target;
    return cleaned;
}

}  // namespace ori
