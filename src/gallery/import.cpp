// Copying a chosen media file into the gallery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/os_error.h"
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

// A name in `folder` that nothing bears yet: the name itself, then "stem (i).ext" for i = 2..999,
// then one stamped with the current time.
std::string free_target_name(const fs::path& folder, const std::string& name) {
    if (!name_taken(folder, name)) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int i = 2; i <= 999; ++i) {
        std::string candidate = fmt::format("{} ({}){}", stem, i, ext);
        if (!name_taken(folder, candidate)) return candidate;
    }
    return fmt::format("{} ({}){}", stem, now_ms_since_1970(), ext);
}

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

// Copies the open source into the open target in 1 MiB chunks, sending progress.
Status copy_with_progress(App app, int source, int target, std::uint64_t total) {
    std::vector<char> buffer(kCopyBufferSize, 0);
    std::uint64_t copied = 0;
    auto last = app.clock->now();
    for (;;) {
        ssize_t got;
        do {
            got = ::read(source, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(fmt::format("读取源文件失败: {}", last_os_error_text()));
        if (got == 0) {
            send_progress(app, copied, total);
            return {};
        }
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t n = ::write(target, buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("写入目标文件失败: {}", last_os_error_text()));
            }
            written += static_cast<std::size_t>(n);
        }
        copied += static_cast<std::uint64_t>(got);
        const auto now = app.clock->now();
        if (now - last >= kProgressInterval) {
            send_progress(app, copied, total);
            last = now;
        }
    }
}

}  // namespace

std::string file_info_error(const std::error_code& ec) {
    return fmt::format("读取文件信息失败: {}", os_error_text(ec));
}

Result<GalleryItem> import_media_file(App app, const std::string& source_text) {
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");
    const fs::path source(source_text);
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(source, ec))) return fail("源文件不存在");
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
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(fmt::format("打开源文件失败: {}", last_os_error_text()));
    // O_EXCL: a file that appeared under the chosen name meanwhile is never overwritten.
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(fmt::format("创建目标文件失败: {}", last_os_error_text()));

    Status copied = copy_with_progress(app, in.get(), out.get(), total);
    in.close();
    out.close();
    if (!copied) {
        ::unlink(target.c_str());
        return fail(copied.error());
    }

    std::optional<VideoMeta> meta;
    if (!is_image_file(target)) {
        auto probed = probe_video(target);
        if (probed) {
            if (auto written = write_meta_file(folder, target_name, *probed); !written)
                log_line(fmt::format("[gallery] 写入元数据失败: {}", written.error()));
            meta = std::move(*probed);
        } else {
            log_line(fmt::format("[gallery] 探测 {} 失败: {}", path_to_lossy_string(target), probed.error()));
        }
    }

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(file_info_error(std::error_code(errno, std::generic_category())));

    GalleryItem item;
    item.name = target_name;
    item.path = path_to_lossy_string(target);
    const bool image = is_image_file(target);
    item.kind = image ? "image" : "video";
    item.sizeBytes = static_cast<std::uint64_t>(st.st_size);
    item.modifiedMs = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (image) item.thumbPath = item.path;
    item.meta = std::move(meta);
    return item;
}

Result<GalleryItem> gallery_import_task(App app, std::string source) { return import_media_file(app, source); }

}  // namespace ori
