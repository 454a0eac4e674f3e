// Removal, the thumbnail job, the guards they share with the re-encode job, and the metadata
// back-fill.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/gallery/gallery.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/thumbnail.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace fs = std::filesystem;

std::atomic<bool> meta_scan_running{false};

namespace {

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether `path` is `folder` or lies under it, component by component (so that "wallpapers2" is
// not taken for a part of "wallpapers").
bool starts_with_components(const fs::path& path, const fs::path& folder) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

}  // namespace

Status ensure_inside_dir(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return fail(fmt::format("解析目录失败: {}", os_error_text(ec)));
    // Every file call stops at a NUL: such a path names another file than it says.
    if (file.native().find('\0') != std::string::npos) return fail("文件不存在或已被移动");
    const fs::path canonical_file = fs::canonical(file, ec);
    if (ec) return fail("文件不存在或已被移动");
    if (!starts_with_components(canonical_file, canonical_folder)) return fail("路径不在壁纸目录内");
    // The entry itself must lie in the folder too, not only what it points to: a removal or a swap
    // acts on the entry, and a link elsewhere to a gallery file is not the gallery's.
    // Not normalised by text: ".." after a link means what the file system says.
    fs::path entry = file;
    if (entry.filename().empty()) entry = entry.parent_path();
    const fs::path name = entry.filename();
    if (name != "." && name != "..") {
        const fs::path parent = fs::canonical(entry.has_parent_path() ? entry.parent_path() : fs::path("."), ec);
        if (ec) return fail("文件不存在或已被移动");
        if (!starts_with_components(parent / name, canonical_folder)) return fail("路径不在壁纸目录内");
    }
    return {};
}

PoisonMutex& media_file_lock() {
    static PoisonMutex lock;
    return lock;
}

Result<MediaFileGuard> lock_media_files() {
    MediaFileGuard guard = media_file_lock().lock();
    if (guard.poisoned()) {
        guard.release();
        return fail("媒体文件锁异常");
    }
    return Result<MediaFileGuard>(std::in_place, std::move(guard));
}

void remove_side_files(const fs::path& folder, const std::string& name) {
    const fs::path thumb = thumb_file_path(folder, name);
    if (entry_exists(thumb)) ::unlink(thumb.c_str());
    const fs::path meta = meta_file_path(folder, name);
    if (entry_exists(meta)) ::unlink(meta.c_str());
}

Status remove_wallpaper(App app, const std::string& path) {
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");
    auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!folder) return fail(folder.error());
    if (auto inside = ensure_inside_dir(*folder, path); !inside) return inside;
    if (is_media_in_use(path)) return fail("该视频正在使用中，请先停止对应的屏幕壁纸");
    // unlink, not remove: the gallery folder itself and its sub-folders pass the inside test but
    // must never be deleted here.
    if (::unlink(path.c_str()) != 0) return fail(fmt::format("删除文件失败: {}", last_os_error_text()));
    const std::string name = fs::path(path).filename().native();
    if (is_valid_utf8(name)) remove_side_files(*folder, name);
    forget_probe_failure(name);
    return {};
}

Result<std::string> create_gallery_thumbnail(App app, const std::string& path) {
    auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!folder) return fail(folder.error());
    if (auto inside = ensure_inside_dir(*folder, path); !inside) return fail(inside.error());
    const fs::path video(path);
    const std::string name = video.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return fail("文件名异常");
    if (!is_video_file(video)) return fail("仅支持视频生成封面");
    const fs::path thumb = thumb_file_path(*folder, name);
    std::error_code ec;
    fs::create_directories(*folder / ".thumbs", ec);
    if (ec) return fail(fmt::format("创建封面目录失败: {}", os_error_text(ec)));
    auto guard = lock_media_files();
    if (!guard) return fail(guard.error());
    Status made = make_video_thumbnail(video, thumb);
    guard->release();
    if (!made) return fail(made.error());
    return path_to_lossy_string(thumb);
}

namespace {
// Back-fill threads that have not returned yet (the flag is cleared a little earlier, before the
// final event is sent).
std::atomic<int> backfill_threads_alive{0};
}  // namespace

bool meta_backfill_thread_alive() { return backfill_threads_alive.load(std::memory_order_acquire) > 0; }

void start_meta_backfill(App app) {
    if (meta_scan_running.exchange(true)) return;
    backfill_threads_alive.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread([app] {
            meta_backfill_thread(app);
            backfill_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (const std::system_error& e) {
        backfill_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
        // Without a thread there is no back-fill this run; the flag must not stay set, or every
        // storage migration would be refused.
        meta_scan_running.store(false, std::memory_order_release);
        log_line(fmt::format("[gallery] 启动元数据补探测线程失败: {}", e.what()));
    }
}

void meta_backfill_thread(App app) {
    // The pages hear of a file that could not be probed as well: without it they would go on
    // showing it as still to be probed.
    bool wrote = false, failed = false;
    {
        auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
        if (!folder) {
            meta_scan_running.store(false, std::memory_order_release);
            return;
        }
        std::error_code ec;
        fs::directory_iterator it(*folder, ec);
        if (ec) {
            meta_scan_running.store(false, std::memory_order_release);
            return;
        }
        // An entry that cannot be read ends the listing here; the rest is done at the next start.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path file_name = it->path().filename();
            const fs::path path = *folder / file_name;
            // An import that was killed left its temporary copy; the gallery never listed it.
            remove_if_stale_import_file(*folder, file_name.native());
            if (!is_video_file(path)) continue;
            const auto hidden = hidden_gallery_names(*folder);
            if (std::find(hidden.begin(), hidden.end(), file_name.native()) != hidden.end()) continue;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::string name = file_name.native();
            if (!is_valid_utf8(name)) continue;
            if (read_meta_file(*folder, name)) continue;
            auto probed = probe_video(path);
            if (!probed) {
                log_line(fmt::format("[gallery] 探测 {} 失败: {}", name, probed.error()));
                note_probe_failure(name, static_cast<std::uint64_t>(st.st_size),
                                   unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), probed.error());
                failed = true;
                continue;
            }
            if (write_meta_file(*folder, name, *probed)) {
                log_line(fmt::format("[gallery] 补探测 {}: {}x{}", name, probed->width, probed->height));
                wrote = true;
            }
        }
    }
    meta_scan_running.store(false, std::memory_order_release);
    if (wrote || failed) (void)app.sh().emit("gallery:meta-updated", "null");
}

}  // namespace ori
