// Whether a video can be shown as it is: the wallpaper page would only show black (a file that
// cannot be read) or freeze at every loop (a keyframe risk). What the gallery knows is used
// first; a video it has not read yet is probed now, and a failure is remembered as the
// back-fill remembers it.
#include <sys/stat.h>

#include <cerrno>

#include "src/common/os_error.h"
#include "src/common/utf.h"
#include "src/gallery/gallery.h"
#include "src/mfthumb/probe.h"
#include "src/settings/settings.h"

namespace ori {

namespace fs = std::filesystem;

std::optional<MediaObstacle> media_obstacle(App app, const std::string& media_path) {
    const fs::path path(media_path);
    if (is_image_file(path)) return std::nullopt;

    auto folder = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    const std::string name = path.filename().native();
    const bool known_name = folder && !name.empty() && is_valid_utf8(name);
    if (known_name) {
        if (auto meta = read_meta_file(*folder, name)) {
            if (meta->kfRisk) return MediaObstacle{false, *meta->kfRisk};
            return std::nullopt;
        }
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return MediaObstacle{true, os_error_text(errno)};
    if (!S_ISREG(st.st_mode)) return MediaObstacle{true, "不是普通文件"};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto modified_ms = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (known_name)
        if (auto failed = probe_failure(name, size, modified_ms)) return MediaObstacle{true, *failed};

    auto probed = probe_video(path);
    if (!probed) {
        if (known_name && path.parent_path() == *folder) note_probe_failure(name, size, modified_ms, probed.error());
        return MediaObstacle{true, probed.error()};
    }
    if (probed->kfRisk) return MediaObstacle{false, *probed->kfRisk};
    return std::nullopt;
}

}  // namespace ori
