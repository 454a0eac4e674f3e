// The gallery listing: one pass over the gallery folder through its descriptor, the side files
// known from one listing of ".thumbs".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "src/common/os_error.h"
#include "src/gallery/gallery.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"

namespace ori {
namespace fs = std::filesystem;

namespace {

class Directory {
public:
    explicit Directory(DIR* dir) : dir_(dir) {}
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }
    int fd() const { return dir_ ? ::dirfd(dir_) : -1; }

private:
    DIR* dir_;
};

// The names in ".thumbs", each with whether it surely exists: a link counts only once its target
// has been found, as a thumbnail must be readable through it.
class SideFileIndex {
public:
    explicit SideFileIndex(int gallery_fd) {
        const int fd = ::openat(gallery_fd, ".thumbs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // Missing: there are no side files. Unlistable but present: ask per file.
            listed_ = errno == ENOENT || errno == ENOTDIR;
            return;
        }
        dir_ = std::make_unique<Directory>(::fdopendir(fd));
        if (!dir_->get()) {
            ::close(fd);
            dir_.reset();
            return;
        }
        while (const dirent* entry = ::readdir(dir_->get())) {
            const std::string_view name(entry->d_name);
            if (!name.ends_with(".jpg") && !name.ends_with(".json")) continue;
            names_.emplace(name, entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN);
        }
        listed_ = true;
    }

    // Whether `name` can be read in ".thumbs" (links followed).
    bool exists(const std::string& name) const {
        if (listed_) {
            const auto it = names_.find(name);
            if (it == names_.end()) return false;
            if (!it->second) return true;
        }
        struct stat st {};
        if (dir_) return ::fstatat(dir_->fd(), name.c_str(), &st, 0) == 0;
        return false;
    }

    // The metadata side file of a video, when there is one to read.
    std::optional<VideoMeta> meta(const std::string& name) const {
        if (!dir_ || (listed_ && names_.find(name) == names_.end())) return std::nullopt;
        return read_meta_file_at(dir_->fd(), name);
    }

    // Without a descriptor (".thumbs" cannot be opened), whether to fall back to paths.
    bool needs_paths() const { return !dir_ && !listed_; }

private:
    std::unique_ptr<Directory> dir_;
    bool listed_ = false;
    std::unordered_map<std::string, bool> names_;  // name -> must be confirmed
};

}  // namespace

Result<std::vector<GalleryItem>> list_gallery(App app) {
    auto resolved = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!resolved) return fail(resolved.error());
    const fs::path& folder = *resolved;
    const Directory dir(::opendir(folder.c_str()));
    if (!dir.get()) return fail(fmt::format("读取目录失败: {}", last_os_error_text()));
    const SideFileIndex side_files(dir.fd());

    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    const std::string folder_text = path_to_lossy_string(folder) + separator;
    const std::string thumbs_text = folder_text + ".thumbs" + separator;
    std::vector<GalleryItem> items;
    items.reserve(256);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(fmt::format("读取目录项失败: {}", last_os_error_text()));
            break;
        }
        const std::string_view file_name(entry->d_name);
        const MediaKind kind = media_kind_of_name(file_name);
        if (kind == MediaKind::none) continue;
        // One query gives the regular-file test (links followed), the size and the time.
        struct stat st {};
        if (::fstatat(dir.fd(), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        GalleryItem& item = items.emplace_back();
        item.kind = kind == MediaKind::image ? "image" : "video";
        item.sizeBytes = static_cast<std::uint64_t>(st.st_size);
        item.modifiedMs = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        const bool valid_name = is_valid_utf8(file_name);
        if (valid_name) item.name = file_name;
        item.path = folder_text + (valid_name ? item.name : utf8_lossy(file_name));
        if (kind == MediaKind::image) {
            item.thumbPath = item.path;
            continue;
        }
        if (side_files.needs_paths()) {
            std::error_code ec;
            const fs::path thumb = thumb_file_path(folder, item.name);
            if (fs::exists(thumb, ec)) item.thumbPath = path_to_lossy_string(thumb);
            item.meta = read_meta_file(folder, item.name);
            continue;
        }
        if (side_files.exists(item.name + ".jpg")) item.thumbPath = thumbs_text + item.name + ".jpg";
        item.meta = side_files.meta(item.name + ".json");
    }

    // Newest first; items without a time last; ties keep the listing order.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ta = items[a].modifiedMs;
        const auto& tb = items[b].modifiedMs;
        if (!ta) return false;
        if (!tb) return true;
        return *ta > *tb;
    });
    std::vector<GalleryItem> sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
    return sorted;
}

}  // namespace ori
