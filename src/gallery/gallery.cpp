// Listing, media kinds and the side files in ".thumbs".
#include "src/gallery/gallery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "src/common/memory.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"

namespace ori {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Names are compared lowercased. Every entry here is three or four bytes long, which
// media_kind_of_name's four-byte buffer relies on.
constexpr std::array<std::string_view, 3> kVideoExtensions{"mp4", "m4v", "webm"};
constexpr std::array<std::string_view, 6> kImageExtensions{"jpg", "jpeg", "png", "webp", "bmp", "gif"};



// A non-negative JSON integer no larger than `max`.
std::optional<std::uint64_t> read_unsigned(const json& v, std::uint64_t max) {
    // A number held as either an unsigned or a signed integer is accepted. Floating-point numbers,
    // strings and every other type give none.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // A negative value, or one above `max`, gives none: for a 32-bit field, both -1 and
        // 4294967296 are refused.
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
    // null is allowed and clears any earlier note; any other present value must be a string.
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
    // For "Clip.MP4" the result is "mp4". A dot-file such as ".thumbs" and the name ".." have
    // none. Only ASCII letters are folded.
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

MediaKind media_kind_of_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return MediaKind::none;
    const std::string_view ext = name.substr(dot + 1);
    // Every known extension is ASCII, so a name whose extension is not valid Unicode matches none.
    char lower[4];
    // Only three- or four-byte extensions can match, so longer ones are refused before anything is
    // copied into the buffer. Non-ASCII bytes are copied unchanged and so match nothing.
    if (ext.size() < 3 || ext.size() > sizeof lower) return MediaKind::none;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, ext.size());
    if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), folded) != kVideoExtensions.end())
        return MediaKind::video;
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), folded) != kImageExtensions.end())
        return MediaKind::image;
    return MediaKind::none;
}

bool is_image_file(const fs::path& path) { return media_kind_of_name(path.filename().native()) == MediaKind::image; }
bool is_video_file(const fs::path& path) { return media_kind_of_name(path.filename().native()) == MediaKind::video; }

namespace {

void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    // Twenty-four chars hold the 20 digits of the largest 64-bit value.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The stored metadata as serialize_video_meta writes it, without building a JSON value.
void append_video_meta(std::string& out, const VideoMeta& meta) {
    // Only a note that is not valid UTF-8 takes the general writer. Every other value is written
    // here, key by key, in the order read_written_video_meta expects.
    if (meta.kfRisk && !is_valid_utf8(*meta.kfRisk)) {
        out += serialize_video_meta(meta);  // its writer decides how bad bytes are replaced
        return;
    }
    out += "{\"width\":";
    append_number(out, meta.width);
    out += ",\"height\":";
    append_number(out, meta.height);
    out += ",\"fpsNum\":";
    append_number(out, meta.fpsNum);
    out += ",\"fpsDen\":";
    append_number(out, meta.fpsDen);
    out += ",\"durationMs\":";
    append_number(out, meta.durationMs);
    if (meta.kfRisk) {
        out += ",\"kfRisk\":";
        append_json_string(out, *meta.kfRisk);
    }
    out += "}";
}

void append_gallery_item(std::string& out, const GalleryItem& item) {
    out += "{\"name\":";
    append_json_string(out, item.name);
    out += ",\"path\":";
    append_json_string(out, item.path);
    out += ",\"kind\":";
    append_json_string(out, item.kind);
    out += ",\"sizeBytes\":";
    append_number(out, item.sizeBytes);
    // modifiedMs and thumbPath are always present and are null when unknown. meta and probeError
    // are left out entirely when absent.
    out += ",\"modifiedMs\":";
    if (item.modifiedMs)
        append_number(out, *item.modifiedMs);
    else
        out += "null";
    out += ",\"thumbPath\":";
    if (item.thumbPath)
        append_json_string(out, *item.thumbPath);
    else
        out += "null";
    if (item.meta) {
        out += ",\"meta\":";
        append_video_meta(out, *item.meta);
    }
    if (item.probeError) {
        out += ",\"probeError\":";
        append_json_string(out, *item.probeError);
    }
    out += "}";
}

}  // namespace

std::string serialize_gallery_item(const GalleryItem& item) {
    std::string out;
    append_gallery_item(out, item);
    return out;
}

std::string serialize_gallery_list(const std::vector<GalleryItem>& items) {
    // One buffer of about the answer's size: growing it would copy it and touch fresh memory
    // again, which costs more than writing it.
    std::size_t size = 2;
    // The estimate is 2 for the brackets, plus 200 bytes per item for keys, numbers and metadata
    // fields, plus each item's variable strings. kfRisk and probeError add room only when present.
    // Escapes can push the text past this, and then the string grows as usual.
    for (const GalleryItem& item : items)
        size += 200 + item.name.size() + item.path.size() + (item.thumbPath ? item.thumbPath->size() : 0) +
                (item.meta && item.meta->kfRisk ? item.meta->kfRisk->size() : 0) +
                (item.probeError ? item.probeError->size() + 16 : 0);
    std::string out;
    out.reserve(size);
    map_large_buffer(out.data(), out.capacity());
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A comma goes before every item but the first.
        if (i) out.push_back(',');
        append_gallery_item(out, items[i]);
    }
    out.push_back(']');
    return out;
}

std::string serialize_copy_progress(const CopyProgress& progress) {
    return fmt::format("{{\"copied\":{},\"total\":{}}}", progress.copied, progress.total);
}

// The side file's name is the media name with ".json" appended, so "a.mp4" gets
// .thumbs/a.mp4.json.
fs::path meta_file_path(const fs::path& folder, const std::string& name) {
    return folder / ".thumbs" / fmt::format("{}.json", name);
}

fs::path thumb_file_path(const fs::path& folder, const std::string& name) {
    return folder / ".thumbs" / fmt::format("{}.jpg", name);
}

namespace {

// A JSON integer as the writer puts it (no sign, no leading zero, no fraction) up to `max`.
bool take_plain_integer(std::string_view& text, std::uint64_t max, std::uint64_t& out) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // A second digit after a leading 0 is refused, so "0" is read but "01" is not.
        if (i == 1 && text[0] == '0') return false;
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // The overflow test runs before the step. With max 4294967295 and value 429496729, a digit
        // up to 5 is taken (5 gives exactly max), but 6 is refused.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    // No digit at all (a sign, a quote or the end) is a failure. `text` is shortened only on
    // success.
    if (i == 0) return false;
    out = value;
    text.remove_prefix(i);
    return true;
}

bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// The writer's own form, {"width":1,"height":2,"fpsNum":3,"fpsDen":4,"durationMs":5} with an
// optional ,"kfRisk":"…" (no escapes) before the brace, read without building a document: the
// gallery listing reads one per video. Anything else goes to the general reader.
bool read_written_video_meta(std::string_view text, VideoMeta& meta) {
    std::uint64_t v[5];
    static constexpr std::string_view keys[5] = {"{\"width\":", ",\"height\":", ",\"fpsNum\":", ",\"fpsDen\":",
                                                 ",\"durationMs\":"};
    for (int k = 0; k < 5; ++k) {
        // Four 32-bit fields come first, then the 64-bit duration, in the order the keys are
        // written.
        const std::uint64_t max = k < 4 ? std::numeric_limits<std::uint32_t>::max()
                                        : std::numeric_limits<std::uint64_t>::max();
        if (!take(text, keys[k]) || !take_plain_integer(text, max, v[k])) return false;
    }
    std::optional<std::string> risk;
    // The note is taken raw up to the next quote. A backslash or a control byte means an escape or
    // bad text, so this reader gives up and leaves the text to the strict parser.
    if (take(text, ",\"kfRisk\":\"")) {
        const auto end = text.find('"');
        if (end == std::string_view::npos) return false;
        const std::string_view value = text.substr(0, end);
        for (const char c : value)
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
        if (!is_valid_utf8(value)) return false;
        risk.emplace(value);
        text.remove_prefix(end + 1);
    }
    // Only the closing brace may remain. Trailing space or any extra key also sends the text to
    // the general reader.
    if (text != "}") return false;
    meta = VideoMeta{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                     static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3]), v[4], std::move(risk)};
    return true;
}

}  // namespace

std::optional<VideoMeta> deserialize_video_meta(std::string_view text) {
    if (VideoMeta meta; read_written_video_meta(text, meta)) return meta;
    // When the fast form fails, the text is parsed strictly, and either the object form or the
    // array form is accepted.
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    const json& v = parsed->value;
    VideoMeta meta;
    if (v.is_object()) {
        // An object with a key repeated at top level is refused, rather than one of the key's
        // values being picked.
        if (!parsed->repeated_top_keys.empty()) return std::nullopt;
        const auto need = [&](const char* key, auto& field) {
            const auto it = v.find(key);
            return it != v.end() && read_field(*it, field);
        };
        // All five numeric keys are required and keys not listed here are ignored. kfRisk is
        // optional and may be null.
        if (!need("width", meta.width) || !need("height", meta.height) || !need("fpsNum", meta.fpsNum) ||
            !need("fpsDen", meta.fpsDen) || !need("durationMs", meta.durationMs))
            return std::nullopt;
        if (const auto it = v.find("kfRisk"); it != v.end() && !read_risk(*it, meta.kfRisk)) return std::nullopt;
        return meta;
    }
    if (v.is_array()) {
        // The array form holds the five numbers in the object's key order, optionally followed by
        // the note as a sixth element.
        if (v.size() < 5 || v.size() > 6) return std::nullopt;
        if (!read_field(v[0], meta.width) || !read_field(v[1], meta.height) || !read_field(v[2], meta.fpsNum) ||
            !read_field(v[3], meta.fpsDen) || !read_field(v[4], meta.durationMs))
            return std::nullopt;
        if (v.size() == 6 && !read_risk(v[5], meta.kfRisk)) return std::nullopt;
        return meta;
    }
    return std::nullopt;
}

std::optional<VideoMeta> read_meta_file_at(int thumbs_dir, const std::string& file_name) {
    // The read is relative to the open ".thumbs" descriptor. An empty read result and text that
    // does not parse both give none.
    const auto text = read_small_file(file_name, kMetaFileMaxBytes, thumbs_dir);
    if (!text) return std::nullopt;
    return deserialize_video_meta(*text);
}

std::optional<VideoMeta> read_meta_file(const fs::path& folder, const std::string& name) {
    const auto text = read_small_file(meta_file_path(folder, name), kMetaFileMaxBytes);
    if (!text) return std::nullopt;
    return deserialize_video_meta(*text);
}

Status write_meta_file(const fs::path& folder, const std::string& name, const VideoMeta& meta) {
    std::error_code ec;
    // Creates .thumbs and any missing parents; a folder that already exists is not an error.
    fs::create_directories(folder / ".thumbs", ec);
    if (ec) return fail(fmt::format("创建封面目录失败: {}", os_error_text(ec)));
    const std::string text = serialize_video_meta(meta);
    const fs::path target = meta_file_path(folder, name);
    // Written in place, but only into a regular file of the folder itself: whatever else bears the
    // name (a FIFO that would block the open, a link to a device or to a file elsewhere) is
    // replaced by one.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(target.c_str(), kFlags, 0644);
    struct stat st {};
    // ELOOP means O_NOFOLLOW met a symbolic link. ENXIO means a FIFO was opened for writing with
    // O_NONBLOCK and has no reader. An opened file that is not regular is closed. In each of these
    // cases the name is unlinked and created afresh with O_EXCL, so if something takes the name
    // again in between, the open fails instead of following it.
    if (fd < 0 ? (errno == ELOOP || errno == ENXIO) : (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))) {
        if (fd >= 0) ::close(fd);
        ::unlink(target.c_str());
        fd = ::open(target.c_str(), kFlags | O_EXCL, 0644);
    }
    if (fd < 0) return fail(fmt::format("写入元数据失败: {}", last_os_error_text()));
    // Truncation comes after the open, so an existing file is replaced whole. err keeps the first
    // failure. A close error counts only when nothing failed before it and it is not EINTR.
    int err = ::ftruncate(fd, 0) == 0 ? write_all(fd, text) : errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) return fail(fmt::format("写入元数据失败: {}", os_error_text(err)));
    return {};
}

std::optional<std::string> stored_kf_risk(App app, const std::string& media_path) {
    auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!folder) return std::nullopt;
    // Only the file name is used. A path ending in a separator has an empty name and gives none,
    // as does a name that is not valid UTF-8.
    const std::string name = fs::path(media_path).filename().native();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    auto meta = read_meta_file(*folder, name);
    if (!meta) return std::nullopt;
    return meta->kfRisk;
}

std::optional<std::uint64_t> unix_time_to_ms(std::int64_t seconds, std::int64_t nanoseconds) {
    // For example, 1 s and 999,999,999 ns give 1999 ms, because the nanoseconds are truncated, not
    // rounded. Negative seconds and any 64-bit overflow give none.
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
    // duration_cast truncates toward zero, so -1.5 s splits into -1 s and -0.5 s. Moving one
    // second over gives -2 s and +0.5 s, which keeps the rest between 0 and 1 s.
    if (rest < rest.zero()) {
        whole -= std::chrono::seconds(1);
        rest += std::chrono::seconds(1);
    }
    // Only the whole seconds cross to the system clock. A time before 1970 ends as negative
    // seconds and gives none.
    const auto sys = file_clock::to_sys(time_point<file_clock, std::chrono::seconds>(whole));
    return unix_time_to_ms(sys.time_since_epoch().count(), duration_cast<std::chrono::nanoseconds>(rest).count());
}

std::string path_to_lossy_string(const fs::path& path) { return lossy_path_text(path); }

}  // namespace ori
