// Copying a chosen media file into the gallery.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"
#include "src/gallery/gallery.h"
#include "src/mfthumb/probe.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"

namespace ori {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferSize = 1024 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

bool name_taken(const fs::path& folder, const std::string& name) {
    struct stat st {};
    return ::stat((folder / name).c_str(), &st) == 0;
}

std::uint64_t now_ms_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The longest gallery name whose side files ("<name>.json", "<name>.jpg") still fit the file
// system's limit on a name.
std::size_t longest_gallery_name(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return static_cast<std::size_t>(limit > 0 ? limit : 255) - std::string_view(".json").size();
}

// `stem` + `tail`, the stem shortened (never inside a UTF-8 sequence) until the whole fits `limit`.
std::string fit_name(std::string_view stem, std::string_view tail, std::size_t limit) {
    if (stem.size() + tail.size() > limit) {
        std::size_t keep = limit > tail.size() ? limit - tail.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem = stem.substr(0, keep);
    }
    std::string out(stem);
    out += tail;
    return out;
}

// A name in `folder` that nothing bears yet: the name itself, then "stem (i).ext" for i = 2..999,
// then one stamped with the current time. A name too long for its side files loses the end of
// its stem.
std::string free_target_name(const fs::path& folder, const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::size_t limit = longest_gallery_name(folder);
    const std::string first = fit_name(stem, ext, limit);
    if (!name_taken(folder, first)) return first;
    for (int i = 2; i <= 999; ++i) {
        std::string candidate = fit_name(stem, fmt::format(" ({}){}", i, ext), limit);
        if (!name_taken(folder, candidate)) return candidate;
    }
    return fit_name(stem, fmt::format(" ({}){}", now_ms_since_1970(), ext), limit);
}

// The copy is made under a name of this form and renamed when complete, so that the gallery never
// lists a partial file: hidden, and without a media extension.
constexpr std::string_view kImportPrefix = ".oriselle-import-";
constexpr std::string_view kImportSuffix = ".part";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void send_progress(App app, std::uint64_t copied, std::uint64_t total) {
    (void)app.sh().emit("import:progress", serialize_copy_progress({copied, total}));
}

// Copies the open source into the open target in 1 MiB chunks, sending progress after chunks.
// Answers the number of bytes copied.
Result<std::uint64_t> copy_with_progress(App app, int source, int target, std::uint64_t total) {
    std::vector<char> buffer(kCopyBufferSize, 0);
    std::uint64_t copied = 0;
    auto last = app.clock->now();
    for (;;) {
        ssize_t got;
        do {
            got = ::read(source, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(fmt::format("读取源文件失败: {}", last_os_error_text()));
        if (got == 0) return copied;
        if (const int err = write_all(target, std::string_view(buffer.data(), static_cast<std::size_t>(got))); err != 0)
            return fail(fmt::format("写入目标文件失败: {}", os_error_text(err)));
        copied += static_cast<std::uint64_t>(got);
        if (copied > total) return copied;  // grown since its size was read: no use reading on
        const auto now = app.clock->now();
        if (now - last >= kProgressInterval) {
            send_progress(app, copied, total);
            last = now;
        }
    }
}

// The temporary file of one import, locked for as long as the import holds it: a lock that can
// be taken marks a temporary file left by an import that was killed.
Result<std::pair<int, fs::path>> create_import_file(const fs::path& folder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto made = create_unique_file(folder, kImportPrefix, kImportSuffix, 0644);
        if (!made) return fail(fmt::format("创建目标文件失败: {}", os_error_text(made.error())));
        auto [fd, path] = std::move(*made);
        // A clean-up may have taken the new file for a stale one in the moment before the lock. A
        // file system without locks has no clean-up either.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        struct stat held {}, named {};
        if (taken && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return std::pair<int, fs::path>{fd, std::move(path)};
        ::close(fd);
    }
    return fail(fmt::format("创建目标文件失败: {}", os_error_text(EEXIST)));
}

// Gives the complete copy its gallery name; a file that appeared under that name meanwhile is
// never replaced. 0 or errno.
int publish_import(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that kind of rename: a hard link fails on an existing name as well.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

}  // namespace

bool is_import_file_name(std::string_view name) {
    return name.size() > kImportPrefix.size() + kImportSuffix.size() && name.starts_with(kImportPrefix) &&
           name.ends_with(kImportSuffix);
}

void remove_if_stale_import_file(const fs::path& folder, const std::string& name) {
    if (!is_import_file_name(name)) return;
    const fs::path path = folder / name;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // An import that still runs holds the lock; one that was killed left it free.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
}

std::string file_info_error(const std::error_code& ec) {
    return fmt::format("读取文件信息失败: {}", os_error_text(ec));
}

Result<GalleryItem> import_media_file(App app, const std::string& source_text) {
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");
    const fs::path source(source_text);
    std::error_code ec;
    if (source_text.find('\0') != std::string::npos || !fs::is_regular_file(fs::status(source, ec)))
        return fail("源文件不存在");
    if (!is_video_file(source) && !is_image_file(source))
        return fail("仅支持视频（mp4/webm/m4v）或图片（jpg/png/webp/bmp/gif）");
    auto resolved = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!resolved) return fail(resolved.error());
    const fs::path& folder = *resolved;
    const std::string name = source.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return fail("文件名异常");

    const std::string target_name = free_target_name(folder, name);
    const fs::path target = folder / target_name;

    const std::uint64_t total = fs::file_size(source, ec);
    if (ec) return fail(fmt::format("读取源文件失败: {}", os_error_text(ec)));
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return fail(fmt::format("打开源文件失败: {}", last_os_error_text()));
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return fail("源文件不存在");
    auto created = create_import_file(folder);
    if (!created) return fail(created.error());
    FileDescriptor out(created->first);
    const fs::path temp = std::move(created->second);

    auto copied = copy_with_progress(app, in.get(), out.get(), total);
    in.close();
    if (copied && *copied != total)
        copied = fail(fmt::format("读取源文件失败: 源文件在复制过程中发生了变化（应为 {} 字节，实际读到 {} 字节）",
                                  total, *copied));
    if (!copied) {
        ::unlink(temp.c_str());
        return fail(copied.error());
    }
    if (const int err = publish_import(temp, target); err != 0) {
        ::unlink(temp.c_str());
        return fail(fmt::format("创建目标文件失败: {}", os_error_text(err)));
    }
    out.close();
    send_progress(app, total, total);

    std::optional<VideoMeta> meta;
    std::optional<std::string> probe_error;
    if (!is_image_file(target)) {
        auto probed = probe_video(target);
        if (probed) {
            if (auto written = write_meta_file(folder, target_name, *probed); !written)
                log_line(fmt::format("[gallery] 写入元数据失败: {}", written.error()));
            meta = std::move(*probed);
        } else {
            log_line(fmt::format("[gallery] 探测 {} 失败: {}", path_to_lossy_string(target), probed.error()));
            probe_error = probed.error();
        }
    }

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(file_info_error(std::error_code(errno, std::generic_category())));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto modified_ms = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (probe_error)
        note_probe_failure(target_name, size, modified_ms, *probe_error);
    else
        forget_probe_failure(target_name);

    GalleryItem item;
    item.name = target_name;
    item.path = path_to_lossy_string(target);
    const bool image = is_image_file(target);
    item.kind = image ? "image" : "video";
    item.sizeBytes = size;
    item.modifiedMs = modified_ms;
    if (image) item.thumbPath = item.path;
    item.meta = std::move(meta);
    item.probeError = std::move(probe_error);
    return item;
}

Result<GalleryItem> gallery_import_task(App app, std::string source) { return import_media_file(app, source); }

}  // namespace ori
