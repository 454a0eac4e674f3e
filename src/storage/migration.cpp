// Moving the whole storage (gallery and backup folders) to another root: copy, verify, switch,
// then delete the old folders. Nothing of the old root changes until the copy is verified and
// recorded, and a failed copy removes what it made.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "media/transcode.h"
#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/gallery/gallery.h"
#include "src/lib/commands.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/storage/storage_internal.h"
#include "src/storage/tree_copy.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kBackfillWait = 15s;
constexpr auto kBackfillPoll = 200ms;
constexpr std::uint64_t kSafetyMargin = 134'217'728;  // 128 MiB
constexpr auto kProgressInterval = 100ms;
constexpr double kBytesPerGb = 1'000'000'000.0;

struct MigrationCopyState {
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
    App app;
    Clock::time_point last_emit;
};

void emit_progress(App app, std::uint64_t copied, std::uint64_t total) {
    // A page that misses one event only shows a stale percentage.
    (void)app.sh().emit("migrate:progress", serialize_copy_progress(CopyProgress{copied, total}));
}

// Called once per copied file, one call at a time.
void file_copied(MigrationCopyState& state, std::uint64_t size) {
    state.copied += size;
    const auto now = state.app.clock->now();
    if (now - state.last_emit >= kProgressInterval) {
        emit_progress(state.app, state.copied, state.total);
        state.last_emit = now;
    }
}

// The two folders of the old root, what one walk found in each, and where they go.
struct MigrationFolders {
    fs::path old_wallpapers, old_backup, new_wallpapers, new_backup;
    bool with_backup = false;
    storage_detail::TreePlan wallpapers, backup;
    storage_detail::TreeCopy wallpapers_copy, backup_copy;
};

Status copy_storage_dirs(MigrationCopyState& state, MigrationFolders& f) {
    const auto on_copied = [&](std::uint64_t size) { file_copied(state, size); };
    if (auto copied = storage_detail::copy_tree(f.wallpapers, f.new_wallpapers, on_copied, f.wallpapers_copy); !copied)
        return copied;
    if (f.with_backup) return storage_detail::copy_tree(f.backup, f.new_backup, on_copied, f.backup_copy);
    return {};
}

// Each copy, where it lies now, holds as many bytes as its source did when it was copied.
Status verify_migrated_copy(const MigrationFolders& f) {
    if (!storage_detail::copies_match(f.wallpapers, f.wallpapers_copy)) return fail("壁纸目录校验失败");
    if (f.with_backup && !storage_detail::copies_match(f.backup, f.backup_copy)) return fail("备份目录校验失败");
    return {};
}

// Removes the half-made copy, only what this copy made (anything put into the new folders
// meanwhile stays), and the move's mark.
void remove_new_folders(App app, const fs::path& target, const MigrationFolders& f) {
    storage_detail::remove_made(f.wallpapers, f.wallpapers_copy);
    if (f.with_backup) storage_detail::remove_made(f.backup, f.backup_copy);
    storage_detail::unmark_move(app, target);
}

// The copy's error for the user; a target disk that went away is said to have gone.
std::string copy_failure(const MigrationFolders& f, const fs::path& target, const std::string& error) {
    if (storage_detail::destination_gone(f.wallpapers_copy) || storage_detail::destination_gone(f.backup_copy))
        return storage_detail::destination_gone_text(target);
    return error;
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

fs::path resolved(const fs::path& path);

// Both paths lie on one file system in user space. Such drivers (exfat-fuse) number a folder anew
// for each spelling of its path, so there the identity cannot tell that DATA is data; their disks
// (exFAT, FAT) ignore letter case, and the texts compared that way can.
bool on_one_fuse_disk(const fs::path& a, const fs::path& b) {
    constexpr long kFuseMagic = 0x65735546;
    struct statfs fa {}, fb {};
    struct stat sa {}, sb {};
    return ::statfs(a.c_str(), &fa) == 0 && ::statfs(b.c_str(), &fb) == 0 && static_cast<long>(fa.f_type) == kFuseMagic &&
           static_cast<long>(fb.f_type) == kFuseMagic && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev;
}

// `a` and `b` are one folder, however each is spelt.
bool same_folder(const fs::path& a, const fs::path& b) {
    const auto id = storage_detail::file_id(a);
    if (id && id == storage_detail::file_id(b)) return true;
    return on_one_fuse_disk(a, b) && paths_equal_ignore_case(resolved(a), resolved(b));
}

// The folder as it really is (links resolved); as far as it exists, for one that does not yet.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

// `inner` is `outer` or lies under it, by whole components of the exact texts (a disk decides
// for itself whether letter case makes another name).
bool text_within_or_equal(const fs::path& outer, const fs::path& inner) {
    if (on_one_fuse_disk(outer, inner)) return path_within_or_equal(outer, inner);
    const std::string a = path_to_lossy_string(outer), b = path_to_lossy_string(inner);
    return a == b || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 &&
                      b[a.size()] == static_cast<char>(fs::path::preferred_separator));
}

// Whether the new folder `fresh` and the old folder `old` are one folder or one holds the other,
// by the folders themselves (device and inode along the path), and for a new folder that is not
// there yet by where its resolved path leads, either way round.
bool folders_overlap(const fs::path& fresh, const fs::path& old) {
    const fs::path a = resolved(fresh), b = resolved(old);
    return text_within_or_equal(a, b) || text_within_or_equal(b, a) || same_folder(fresh, old) ||
           storage_detail::dir_within_or_equal(fresh, old) || storage_detail::dir_within_or_equal(old, fresh);
}

std::string kept_files_warning(const fs::path& folder, const std::vector<std::string>& kept) {
    return fmt::format("旧目录 {} 中有 {} 个文件在迁移开始后才出现或被改动过，没有搬到新位置，仍留在原处：{}",
                       path_to_lossy_string(folder), kept.size(), storage_detail::names_text(kept));
}

std::string vanished_files_warning(const fs::path& folder, const std::vector<std::string>& vanished) {
    return fmt::format("旧目录 {} 中有 {} 个文件在迁移过程中被删除或改名，已跳过：{}", path_to_lossy_string(folder),
                       vanished.size(), storage_detail::names_text(vanished));
}

// Clears the migration flag however the migration ends.
struct ClaimRelease {
    ~ClaimRelease() { migration_running.store(false, std::memory_order_release); }
};

std::string folder_label(const fs::path& folder) {
    const fs::path name = folder.filename();
    const std::string text = name.string();
    if (text.empty() || path_to_lossy_string(name) != text) return "目标";
    return text;
}

}  // namespace

bool paths_equal_ignore_case(const fs::path& a, const fs::path& b) {
    return storage_detail::folded_path_text(a) == storage_detail::folded_path_text(b);
}

bool path_within_or_equal(const fs::path& a, const fs::path& b) {
    const std::string outer = storage_detail::folded_path_text(a);
    const std::string inner = storage_detail::folded_path_text(b);
    if (inner == outer) return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == static_cast<char>(fs::path::preferred_separator);
}

bool is_missing_or_empty_dir(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return true;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    return it == fs::directory_iterator();
}

Status check_free_space(App app, const fs::path& target, std::uint64_t bytes) {
    const fs::path root = app.volumes->drive_root(target);
    std::uint64_t free_to_caller = 0, total = 0, total_free = 0;
    std::string error;
    if (!app.volumes->get_disk_free_space_ex(root, &free_to_caller, &total, &total_free, &error))
        return fail(fmt::format("查询磁盘剩余空间失败: {}", error));
    const std::uint64_t need =
        bytes > std::numeric_limits<std::uint64_t>::max() - kSafetyMargin ? std::numeric_limits<std::uint64_t>::max()
                                                                           : bytes + kSafetyMargin;
    if (free_to_caller < need)
        return fail(fmt::format("目标磁盘剩余空间不足：需要约 {:.2f} GB（含安全余量），当前可用约 {:.2f} GB",
                                static_cast<double>(need) / kBytesPerGb,
                                static_cast<double>(free_to_caller) / kBytesPerGb));
    return {};
}

Result<MigrateResult> storage_migration_task(App app, const std::string& new_root) {
    return run_storage_migration(app, new_root);
}

Result<MigrateResult> run_storage_migration(App app, const std::string& new_root) {
    if (migration_running.exchange(true)) return fail("已有迁移任务进行中");
    const ClaimRelease release;
    fs::path recovered_target;
    const storage_detail::CopyCleanUp recovered = storage_detail::recover_move(app, &recovered_target);

    const fs::path t0(new_root);
    std::error_code ec;
    if (new_root.find('\0') != std::string::npos || !fs::is_directory(t0, ec)) return fail("目标位置不是有效目录");

    fs::path canonical = fs::canonical(t0, ec);
    if (ec) canonical = t0;
    std::string target_text = path_to_lossy_string(canonical);
    if (constexpr std::string_view verbatim = R"(\\?\)"; target_text.starts_with(verbatim))
        target_text.erase(0, verbatim.size());
    const fs::path target(target_text);

    if (!app.volumes || app.volumes->get_drive_type(app.volumes->drive_root(target)) != win32::DRIVE_FIXED)
        return fail("目标位置不在本地固定磁盘上（U 盘/网络盘等拔出或断开后壁纸将无法使用），请选择本地磁盘");
    if (is_wallpaper_active(app)) return fail("请先关闭所有屏幕的动态壁纸，再更改存储位置");
    if (transcode_running.load()) return fail("正在优化视频，请等待完成后再更改存储位置");
    if (import_running.load()) return fail("正在导入素材，请等待完成后再更改存储位置");

    // A running back-fill writes side files into the gallery; give it a moment to finish.
    const auto deadline = app.clock->now() + kBackfillWait;
    while (meta_scan_running.load()) {
        if (app.clock->now() >= deadline) return fail("系统正在后台处理视频信息，请稍后再试");
        app.clock->sleep_for(kBackfillPoll);
    }

    // With the custom root's disk missing, the folders resolved below would be the default ones:
    // the move would carry an empty gallery away and leave the library where nothing finds it.
    if (const Settings settings = load_settings_locked(app); settings.storageRoot) {
        std::error_code root_ec;
        if (!fs::is_directory(fs::path(*settings.storageRoot), root_ec))
            return fail(fmt::format("当前存储位置 {} 无法访问（磁盘可能未接入），请先接入该磁盘，再更改存储位置",
                                    *settings.storageRoot));
    }

    auto old_wallpapers = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!old_wallpapers) return fail(old_wallpapers.error());
    auto old_backup = resolve_storage_dir(app, "backup", "备份目录");
    if (!old_backup) return fail(old_backup.error());
    const fs::path& ow = *old_wallpapers;
    const fs::path& ob = *old_backup;

    const fs::path nw = target / "wallpapers";
    const fs::path nb = target / "backup";

    // By the folders themselves (device and inode along the path: links, bind mounts, and letter
    // case on a disk that ignores it), so that no copy can land inside what it copies; on a disk
    // that keeps letter case, DATA is not data.
    if (same_folder(nw, ow) || same_folder(nb, ob) || same_folder(target, ow.parent_path()))
        return fail("目标位置与当前存储位置相同");
    for (const fs::path* old : {&ow, &ob}) {
        if (text_within_or_equal(target, *old) || text_within_or_equal(*old, target) ||
            storage_detail::dir_within_or_equal(target, *old) || storage_detail::dir_within_or_equal(*old, target))
            return fail("目标位置不能与当前存储目录互相嵌套");
    }
    // Across as well: a link in the target (its wallpapers to the old backup folder, say) would
    // copy one old folder into another, which the clean-up then deletes.
    for (const auto& [fresh, fresh_name] : {std::pair{&nw, "wallpapers"}, std::pair{&nb, "backup"}}) {
        for (const auto& [old, label] : {std::pair{&ow, "壁纸目录"}, std::pair{&ob, "备份目录"}}) {
            if (!folders_overlap(*fresh, *old)) continue;
            return fail(fmt::format("目标位置下的 {} 文件夹（{}）与当前的{}（{}）是同一个文件夹或互相包含（可能经由链接），"
                                    "请换个位置",
                                    fresh_name, path_to_lossy_string(resolved(*fresh)), label,
                                    path_to_lossy_string(*old)));
        }
    }
    // A copy that an earlier move left unfinished here is this program's own: it goes first, and
    // only it. What else is there is the user's, and stays.
    if (!is_missing_or_empty_dir(nw) || !is_missing_or_empty_dir(nb)) {
        storage_detail::CopyCleanUp cleaned = storage_detail::remove_unfinished_copy(app, target);
        if (cleaned.marked) {
            log_line(fmt::format("[storage] 已清理上次未完成的迁移在 {} 留下的副本", path_to_lossy_string(target)));
            storage_detail::unmark_move(app, target);
        } else if (recovered.marked && same_folder(recovered_target, target)) {
            cleaned = recovered;  // cleaned up just now, as the note of that move asked
        }
        if (!cleaned.kept.empty())
            return fail(fmt::format("已清理上次未完成的迁移留下的副本，但目标位置下有 {}。请先移走它们或换个位置",
                                    storage_detail::kept_files_text(cleaned.kept)));
    }
    for (const fs::path* fresh : {&nw, &nb}) {
        if (!is_missing_or_empty_dir(*fresh))
            return fail(fmt::format("目标位置下已存在非空的 {} 文件夹，请先清空该文件夹或换个位置",
                                    folder_label(*fresh)));
    }

    MigrationFolders folders{ow, ob, nw, nb};
    folders.wallpapers = storage_detail::plan_tree(ow);
    folders.with_backup = entry_exists(ob);
    if (folders.with_backup) folders.backup = storage_detail::plan_tree(ob);
    const std::uint64_t files = folders.wallpapers.files + folders.backup.files;
    const std::uint64_t bytes = folders.wallpapers.bytes + folders.backup.bytes;

    std::vector<const storage_detail::TreePlan*> plans{&folders.wallpapers};
    if (folders.with_backup) plans.push_back(&folders.backup);
    if (auto fits = storage_detail::check_target_limits(app, target, plans); !fits) return fail(fits.error());
    if (auto space = check_free_space(app, target, bytes); !space) return fail(space.error());

    // Marked before anything is copied, so that a move cut short is known for what it is.
    if (auto marked = storage_detail::mark_unfinished_move(app, target, ow, folders.with_backup ? ob : fs::path());
        !marked)
        return fail(fmt::format("复制失败：{}。已中止，原目录未做任何改动", marked.error()));

    emit_progress(app, 0, bytes);
    MigrationCopyState state{0, bytes, app, app.clock->now()};

    if (auto copied = copy_storage_dirs(state, folders); !copied) {
        const std::string why = copy_failure(folders, target, copied.error());
        remove_new_folders(app, target, folders);
        return fail(fmt::format("复制失败：{}。已中止，原目录未做任何改动", why));
    }
    // On disk before the settings name them: a power cut after the switch must find the copies.
    std::vector<const storage_detail::TreeCopy*> copies{&folders.wallpapers_copy};
    if (folders.with_backup) copies.push_back(&folders.backup_copy);
    if (auto flushed = storage_detail::flush_copies(copies, {target}); !flushed) {
        const std::string why = copy_failure(folders, target, flushed.error());
        remove_new_folders(app, target, folders);
        return fail(fmt::format("复制失败：{}。已中止，原目录未做任何改动", why));
    }
    if (auto verified = verify_migrated_copy(folders); !verified) {
        const std::string gone = copy_failure(folders, target, "");
        remove_new_folders(app, target, folders);
        if (!gone.empty()) return fail(fmt::format("复制失败：{}。已中止，原目录未做任何改动", gone));
        return fail(fmt::format("复制结果与原目录不一致（{}）。已中止，原目录未做任何改动", verified.error()));
    }

    // The disk may have gone since the check (the copies went with it): the old root stays in use.
    if (const std::string gone = copy_failure(folders, target, ""); !gone.empty()) {
        remove_new_folders(app, target, folders);
        return fail(fmt::format("复制失败：{}。已中止，原目录未做任何改动", gone));
    }
    // From here on the new root is the one in use; a failed save keeps the old one and the copies.
    // The save is on disk (file and folder) when it returns, before anything old is deleted.
    if (auto saved = set_storage_root_setting(app, path_to_lossy_string(target), ow); !saved) {
        storage_detail::unmark_move(app, target);
        return fail(saved.error());
    }
    // The copy is the storage now; the note of the old folders stays until they are deleted, so
    // that a start after a kill meanwhile finishes the deletion.
    storage_detail::drop_move_marker(target);
    allow_storage_root_access(app);
    clear_last_applied_media();

    // Only what was copied and checked, and is unchanged since, is deleted; what came or changed
    // during the move stays where it is, and the warning says where.
    std::vector<std::string> notes, failed;
    const std::pair<const storage_detail::TreePlan*, const storage_detail::TreeCopy*> olds[] = {
        {&folders.wallpapers, &folders.wallpapers_copy}, {&folders.backup, &folders.backup_copy}};
    for (const auto& [plan, copy] : olds) {
        if (plan->root.empty()) continue;  // no backup folder to begin with
        if (const auto vanished = storage_detail::vanished_files(*plan, *copy); !vanished.empty())
            notes.push_back(vanished_files_warning(plan->root, vanished));
        if (!entry_exists(plan->root)) continue;
        const storage_detail::TreeDeletion deleted = storage_detail::delete_copied(*plan, *copy);
        if (!deleted.kept.empty()) notes.push_back(kept_files_warning(plan->root, deleted.kept));
        if (deleted.error != 0)
            failed.push_back(fmt::format("旧目录 {} 删除失败（{}），可稍后在设置页手动清理",
                                         path_to_lossy_string(plan->root), os_error_text(deleted.error)));
    }
    storage_detail::drop_move_note(app);
    MigrateResult result;
    notes.insert(notes.end(), failed.begin(), failed.end());
    if (!notes.empty()) result.warning = fmt::format("{}", fmt::join(notes, "；"));

    log_line(fmt::format("[storage] 迁移完成：{} 个文件 / {:.2f} GB → {}", files,
                         static_cast<double>(bytes) / kBytesPerGb, path_to_lossy_string(target)));
    return result;
}

}  // namespace ori
