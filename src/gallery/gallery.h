#pragma once
// The gallery: listing, media kinds, side files, import, removal, thumbnail job and back-fill.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/common/app.h"
#include "src/common/poison_lock.h"
#include "src/common/result.h"
#include "src/mfthumb/video_meta.h"

namespace ori {

struct GalleryItem {
    std::string name;
    std::string path;
    std::string kind;  // "video" or "image"
    std::uint64_t sizeBytes = 0;
    std::optional<std::uint64_t> modifiedMs;
    std::optional<std::string> thumbPath;
    std::optional<VideoMeta> meta;
    // Why a video without `meta` could not be probed in this run; absent while it is still to be
    // probed, and for every file with `meta`.
    std::optional<std::string> probeError;
};
std::string serialize_gallery_item(const GalleryItem& item);
std::string serialize_gallery_list(const std::vector<GalleryItem>& items);

struct CopyProgress {
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
};
std::string serialize_copy_progress(const CopyProgress& progress);

// Set from the moment a metadata back-fill is claimed until its thread ends.
extern std::atomic<bool> meta_scan_running;

// Media kinds by extension.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);
bool is_image_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);
enum class MediaKind { none, image, video };
// The kind of a file by its name alone, its extension looked at once.
MediaKind media_kind_of_name(std::string_view file_name);

// Side files in <folder>/.thumbs.
std::filesystem::path meta_file_path(const std::filesystem::path& folder, const std::string& name);
std::filesystem::path thumb_file_path(const std::filesystem::path& folder, const std::string& name);
std::optional<VideoMeta> read_meta_file(const std::filesystem::path& folder, const std::string& name);
// The same from a descriptor of the ".thumbs" folder and the side file's own name.
std::optional<VideoMeta> read_meta_file_at(int thumbs_dir, const std::string& file_name);
// No metadata side file is larger; a larger one is not read.
inline constexpr std::size_t kMetaFileMaxBytes = 64 * 1024;
std::optional<VideoMeta> deserialize_video_meta(std::string_view text);
Status write_meta_file(const std::filesystem::path& folder, const std::string& name, const VideoMeta& meta);
std::optional<std::string> stored_kf_risk(App app, const std::string& media_path);
// What keeps a video from being shown as it is: `unreadable` with the reason it could not be
// read, or its keyframe-risk note. Its stored metadata decide; a video without them is probed
// now. None for an image and for a video that plays as it is.
struct MediaObstacle {
    bool unreadable = false;
    std::string text;
};
std::optional<MediaObstacle> media_obstacle(App app, const std::string& media_path);

std::optional<std::uint64_t> system_time_to_ms(std::filesystem::file_time_type time);
// The same rule from whole seconds and nanoseconds (0 to 999,999,999) since 1970, as a stat
// answers them; none before 1970 and none past what 64 bits of milliseconds hold.
std::optional<std::uint64_t> unix_time_to_ms(std::int64_t seconds, std::int64_t nanoseconds);
std::string path_to_lossy_string(const std::filesystem::path& path);

Result<std::vector<GalleryItem>> list_gallery(App app);

// Videos whose probe failed in this run, by file name, with the size and last-write time the
// file had then: the listing reports the failure for as long as the file is unchanged.
void note_probe_failure(const std::string& name, std::uint64_t size, std::optional<std::uint64_t> modified_ms,
                        const std::string& error);
void forget_probe_failure(const std::string& name);
std::optional<std::string> probe_failure(std::string_view name, std::uint64_t size,
                                         std::optional<std::uint64_t> modified_ms);

Result<GalleryItem> import_media_file(App app, const std::string& source);
Result<GalleryItem> gallery_import_task(App app, std::string source);
// An import copies under a temporary name ("is_import_file_name") that the gallery never lists.
bool is_import_file_name(std::string_view file_name);
// Deletes the temporary file `name` in `folder` when no running import holds it.
void remove_if_stale_import_file(const std::filesystem::path& folder, const std::string& name);
// A file the program is still writing into the gallery folder under a media name (a re-encode's
// output before it takes its source's place): while one of these holds it, the listing and the
// back-fill pass over it.
class HiddenGalleryFile {
public:
    explicit HiddenGalleryFile(const std::filesystem::path& path);
    ~HiddenGalleryFile();
    HiddenGalleryFile(const HiddenGalleryFile&) = delete;
    HiddenGalleryFile& operator=(const HiddenGalleryFile&) = delete;

private:
    std::filesystem::path path_;
};
// The names of the hidden files in `folder`, as they are now.
std::vector<std::string> hidden_gallery_names(const std::filesystem::path& folder);

// "读取文件信息失败: {}" with the system's text.
std::string file_info_error(const std::error_code& ec);

// Guards shared with the re-encode job.
Status ensure_inside_dir(const std::filesystem::path& folder, const std::filesystem::path& file);
using MediaFileGuard = PoisonMutex::Guard;
// The process-wide lock held while a thumbnail is written or a media file is swapped.
PoisonMutex& media_file_lock();
Result<MediaFileGuard> lock_media_files();
void remove_side_files(const std::filesystem::path& folder, const std::string& name);

Status remove_wallpaper(App app, const std::string& path);
Result<std::string> create_gallery_thumbnail(App app, const std::string& path);
void start_meta_backfill(App app);
// Whether a back-fill thread started by start_meta_backfill has not returned yet.
bool meta_backfill_thread_alive();
// The back-fill's body; clears meta_scan_running on every way out.
void meta_backfill_thread(App app);

}  // namespace ori
