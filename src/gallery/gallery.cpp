// Listing, media kinds and the side files in ".thumbs".
#include "src/gallery/gallery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "src/common/os_error.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"

namespace ori {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 3> kVideoExtensions{"mp4", "m4v", "webm"};
constexpr std::array<std::string_view, 6> kImageExtensions{"jpg", "jpeg", "png", "webp", "bmp", "gif"};

template <std::size_t N>
bool extension_in(const fs::path& path, const std::array<std::string_view, N>& list) {
    const auto ext = lowercase_extension(path);
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& v) {
    if (v)
        out += fmt::format("{}", *v);
    else
        out += "null";
}

// A non-negative JSON integer no larger than `max`.
std::optional<std::uint64_t> read_unsigned(const json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

bool read_field(const json& v, std::uint32_t& out) {
    const auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
}

bool read_field(const json& v, std::uint64_t& out) {
    const auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return false;
    out = *n;
    return true;
}

bool read_risk(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

}  // namespace

std::optional<std::string> lowercase_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_image_file(const fs::path& path) { return extension_in(path, kImageExtensions); }
bool is_video_file(const fs::path& path) { return extension_in(path, kVideoExtensions); }

std::string serialize_gallery_item(const GalleryItem& item) {
    std::string out = "{\"name\":";
    append_json_string(out, item.name);
    out += ",\"path\":";
    append_json_string(out, item.path);
    out += ",\"kind\":";
    append_json_string(out, item.kind);
    out += fmt::format(",\"sizeBytes\":{},\"modifiedMs\":", item.sizeBytes);
    append_optional_u64(out, item.modifiedMs);
    out += ",\"thumbPath\":";
    if (item.thumbPath)
        append_json_string(out, *item.thumbPath);
    else
        out += "null";
    if (item.meta) {
        out += ",\"meta\":";
        out += serialize_video_meta(*item.meta);
    }
    out += "}";
    return out;
}

std::string serialize_gallery_list(const std::vector<GalleryItem>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += serialize_gallery_item(items[i]);
    }
    out += "]";
    return out;
}

std::string serialize_copy_progress(const CopyProgress& progress) {
    return fmt::format("{{\"copied\":{},\"total\":{}}}", progress.copied, progress.total);
}

fs::path meta_file_path(const fs::path& folder, const std::string& name) {
    return folder / ".thumbs" / fmt::format("{}.json", name);
}

fs::path thumb_file_path(const fs::path& folder, const std::string& name) {
    return folder / ".thumbs" / fmt::format("{}.jpg", name);
}

std::optional<VideoMeta> deserialize_video_meta(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    const json& v = parsed->value;
    VideoMeta meta;
    if (v.is_object()) {
        if (!parsed->repeated_top_keys.empty()) return std::nullopt;
        const auto need = [&](const char* key, auto& field) {
            const auto it = v.find(key);
            return it != v.end() && read_field(*it, field);
        };
        if (!need("width", meta.width) || !need("height", meta.height) || !need("fpsNum", meta.fpsNum) ||
            !need("fpsDen", meta.fpsDen) || !need("durationMs", meta.durationMs))
            return std::nullopt;
        if (const auto it = v.find("kfRisk"); it != v.end() && !read_risk(*it, meta.kfRisk)) return std::nullopt;
        return meta;
    }
    if (v.is_array()) {
        if (v.size() < 5 || v.size() > 6) return std::nullopt;
        if (!read_field(v[0], meta.width) || !read_field(v[1], meta.height) || !read_field(v[2], meta.fpsNum) ||
            !read_field(v[3], meta.fpsDen) || !read_field(v[4], meta.durationMs))
            return std::nullopt;
        if (v.size() == 6 && !read_risk(v[5], meta.kfRisk)) return std::nullopt;
        return meta;
    }
    return std::nullopt;
}

std::optional<VideoMeta> read_meta_file(const fs::path& folder, const std::string& name) {
    const auto text = read_whole_file(meta_file_path(folder, name));
    if (!text) return std::nullopt;
    return deserialize_video_meta(*text);
}

Status write_meta_file(const fs::path& folder, const std::string& name, const VideoMeta& meta) {
    std::error_code ec;
    fs::create_directories(folder / ".thumbs", ec);
    if (ec) return fail(fmt::format("创建封面目录失败: {}", os_error_text(ec)));
    const std::string text = serialize_video_meta(meta);
    const fs::path target = meta_file_path(folder, name);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("写入元数据失败: {}", last_os_error_text()));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string error = last_os_error_text();
            ::close(fd);
            return fail(fmt::format("写入元数据失败: {}", error));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

std::optional<std::string> stored_kf_risk(App app, const std::string& media_path) {
    auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!folder) return std::nullopt;
    const std::string name = fs::path(media_path).filename().native();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    auto meta = read_meta_file(*folder, name);
    if (!meta) return std::nullopt;
    return meta->kfRisk;
}

std::optional<std::uint64_t> unix_time_to_ms(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0) return std::nullopt;
    std::uint64_t ms = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::uint64_t>(nanoseconds) / 1'000'000u, &ms))
        return std::nullopt;
    return ms;
}

std::optional<std::uint64_t> system_time_to_ms(fs::file_time_type time) {
    using namespace std::chrono;
    // Whole seconds first: nanoseconds since 1970 overflow 64 bits after 2262, and moving between
    // the two clocks' epochs in nanoseconds can overflow as well.
    const auto since_epoch = time.time_since_epoch();
    auto whole = duration_cast<std::chrono::seconds>(since_epoch);
    auto rest = since_epoch - whole;
    if (rest < rest.zero()) {
        whole -= std::chrono::seconds(1);
        rest += std::chrono::seconds(1);
    }
    const auto sys = file_clock::to_sys(time_point<file_clock, std::chrono::seconds>(whole));
    return unix_time_to_ms(sys.time_since_epoch().count(), duration_cast<std::chrono::nanoseconds>(rest).count());
}

std::string path_to_lossy_string(const fs::path& path) { return lossy_path_text(path); }

Result<std::vector<GalleryItem>> list_gallery(App app) {
    auto resolved = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!resolved) return fail(resolved.error());
    const fs::path& folder = *resolved;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(fmt::format("读取目录失败: {}", os_error_text(ec)));
    std::vector<GalleryItem> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(fmt::format("读取目录项失败: {}", os_error_text(ec)));
        const fs::path file_name = it->path().filename();
        const fs::path path = folder / file_name;
        if (!is_video_file(path) && !is_image_file(path)) continue;
        // One query gives the regular-file test (links followed), the size and the time.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        GalleryItem item;
        const bool image = is_image_file(path);
        item.kind = image ? "image" : "video";
        item.sizeBytes = static_cast<std::uint64_t>(st.st_size);
        item.modifiedMs = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        item.name = is_valid_utf8(file_name.native()) ? file_name.native() : std::string();
        item.path = path_to_lossy_string(path);
        if (image) {
            item.thumbPath = item.path;
        } else {
            const fs::path thumb = thumb_file_path(folder, item.name);
            struct stat thumb_st {};
            if (::stat(thumb.c_str(), &thumb_st) == 0) item.thumbPath = path_to_lossy_string(thumb);
            item.meta = read_meta_file(folder, item.name);
        }
        items.push_back(std::move(item));
    }
    if (ec) return fail(fmt::format("读取目录项失败: {}", os_error_text(ec)));
    std::stable_sort(items.begin(), items.end(), [](const GalleryItem& a, const GalleryItem& b) {
        if (!a.modifiedMs) return false;
        if (!b.modifiedMs) return true;
        return *a.modifiedMs > *b.modifiedMs;
    });
    return items;
}

}  // namespace ori
