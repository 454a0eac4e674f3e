// The gallery listing: one pass over the gallery folder through its descriptor, the side files
// known from one listing of ".thumbs", and the items made once, in their final order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "src/common/memory.h"
#include "src/common/os_error.h"
#include "src/common/parallel.h"
#include "src/common/small_file.h"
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

// Names kept in one buffer and looked up by binary search: one allocation for all of them.
class NameIndex {
public:
    void add(std::string_view name, unsigned char type) {
        entries_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), type});
        text_ += name;
    }
    void seal() {
        std::sort(entries_.begin(), entries_.end(),
                  [&](const Entry& a, const Entry& b) { return name(a) < name(b); });
    }
    // The type the listing gave for `name`, or nullopt when it has no such name.
    std::optional<unsigned char> find(std::string_view wanted) const {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                         [&](const Entry& e, std::string_view w) { return name(e) < w; });
        if (it == entries_.end() || name(*it) != wanted) return std::nullopt;
        return it->type;
    }

private:
    struct Entry {
        std::uint32_t offset, length;
        unsigned char type;
    };
    std::string_view name(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.length); }
    std::string text_;
    std::vector<Entry> entries_;
};

// The side files in ".thumbs". A thumbnail counts where its information can be read: an entry
// that is a link (or of unknown type) is confirmed by following it.
class SideFiles {
public:
    explicit SideFiles(int gallery_fd) {
        const int fd = ::openat(gallery_fd, ".thumbs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // Missing: there are no side files. Present but not listable: ask per file.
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
            if (name.ends_with(".jpg") || name.ends_with(".json")) names_.add(name, entry->d_type);
        }
        names_.seal();
        listed_ = true;
    }

    bool exists(const std::string& name) const {
        if (listed_) {
            const auto type = names_.find(name);
            if (!type) return false;
            if (*type != DT_LNK && *type != DT_UNKNOWN) return true;
        }
        struct stat st {};
        return dir_ && ::fstatat(dir_->fd(), name.c_str(), &st, 0) == 0;
    }

    std::optional<VideoMeta> meta(const std::string& name) const {
        if (!dir_) return std::nullopt;
        const auto type = listed_ ? names_.find(name) : std::nullopt;
        if (listed_ && !type) return std::nullopt;
        if (type == DT_REG) {
            // The listing said what it is: no need to ask the file system again before reading.
            auto text = read_listed_small_file(dir_->fd(), name.c_str(), kMetaFileMaxBytes);
            return text ? deserialize_video_meta(*text) : std::nullopt;
        }
        return read_meta_file_at(dir_->fd(), name);
    }

    // ".thumbs" could not be opened as a folder although it is there: go by paths.
    bool by_paths() const { return !dir_ && !listed_; }

private:
    std::unique_ptr<Directory> dir_;
    bool listed_ = false;
    NameIndex names_;
};

// What the pass over the folder keeps of one media file.
struct Found {
    std::string name;  // as listed, maybe not valid Unicode
    MediaKind kind;
    bool kept = false;  // a regular file (links followed)
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_ms;
};

// Below this many files the listing runs on the calling thread; above it the per-file queries
// (each one waits on the kernel) are shared out.
constexpr std::size_t kParallelFrom = 2000;
constexpr unsigned kThreads = 4;

}  // namespace

Result<std::vector<GalleryItem>> list_gallery(App app) {
    auto resolved = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!resolved) return fail(resolved.error());
    const fs::path& folder = *resolved;
    const Directory dir(::opendir(folder.c_str()));
    if (!dir.get()) return fail(fmt::format("读取目录失败: {}", last_os_error_text()));

    // A re-encode's output that is still being written is no gallery item yet.
    const std::vector<std::string> hidden = hidden_gallery_names(folder);
    std::vector<Found> found;
    // About one entry per 32 bytes of folder, so that the list is not moved as it grows.
    struct stat folder_st {};
    found.reserve(::fstat(dir.fd(), &folder_st) == 0 && folder_st.st_size > 0
                      ? std::min<std::size_t>(static_cast<std::size_t>(folder_st.st_size) / 32, 1 << 17)
                      : 1024);
    map_large_buffer(found.data(), found.capacity() * sizeof(Found));
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(fmt::format("读取目录项失败: {}", last_os_error_text()));
            break;
        }
        const MediaKind kind = media_kind_of_name(entry->d_name);
        if (kind == MediaKind::none) continue;
        if (!hidden.empty() && std::find(hidden.begin(), hidden.end(), entry->d_name) != hidden.end()) continue;
        found.push_back({entry->d_name, kind});
    }
    // One query per file gives the regular-file test (links followed), the size and the time.
    for_each_range(found.size(), kParallelFrom, kThreads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Found& file = found[i];
            struct stat st {};
            if (::fstatat(dir.fd(), file.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            file.kept = true;
            file.size = static_cast<std::uint64_t>(st.st_size);
            file.modified_ms = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        }
    });
    std::erase_if(found, [](const Found& file) { return !file.kept; });

    // Newest first; items without a time last; ties keep the listing order.
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ta = found[a].modified_ms;
        const auto& tb = found[b].modified_ms;
        if (!ta) return false;
        if (!tb) return true;
        return *ta > *tb;
    });

    const SideFiles side_files(dir.fd());
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    const std::string folder_text = path_to_lossy_string(folder) + separator;
    const std::string thumbs_text = folder_text + ".thumbs" + separator;
    std::vector<GalleryItem> items;
    items.reserve(found.size());
    map_large_buffer(items.data(), items.capacity() * sizeof(GalleryItem));
    items.resize(found.size());
    for_each_range(order.size(), kParallelFrom, kThreads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Found& file = found[order[i]];
            GalleryItem& item = items[i];
            item.kind = file.kind == MediaKind::image ? "image" : "video";
            item.sizeBytes = file.size;
            item.modifiedMs = file.modified_ms;
            const bool valid_name = is_valid_utf8(file.name);
            item.path = folder_text + (valid_name ? file.name : utf8_lossy(file.name));
            if (valid_name) item.name = std::move(file.name);
            if (file.kind == MediaKind::image) {
                item.thumbPath = item.path;
                continue;
            }
            if (side_files.by_paths()) {
                std::error_code ec;
                const fs::path thumb = thumb_file_path(folder, item.name);
                if (fs::exists(thumb, ec)) item.thumbPath = path_to_lossy_string(thumb);
                item.meta = read_meta_file(folder, item.name);
            } else {
                if (side_files.exists(item.name + ".jpg")) item.thumbPath = thumbs_text + item.name + ".jpg";
                item.meta = side_files.meta(item.name + ".json");
            }
            if (!item.meta && valid_name) item.probeError = probe_failure(item.name, item.sizeBytes, item.modifiedMs);
        }
    });
    return items;
}

}  // namespace ori
