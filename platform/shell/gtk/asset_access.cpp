/*
 * Resolves an asset URL to a read-only descriptor, and gives a MIME type by file extension. The
 * path is checked against the scope predicate twice: as the URL spells it before the open, and as
 * the kernel names the open descriptor after it. Each failure closes what it opened and gives the
 * same refusal.
 */
#include "platform/shell/gtk/asset_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>

#include "platform/shell/asset_scope.h"

namespace ori::shell::gtk {

namespace {

// Reads the descriptor's /proc/self/fd link for the name of the file actually opened. The result
// is empty when the link cannot be read, and the caller then refuses.
std::filesystem::path resolved_name(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::filesystem::path() : target;
}

}  // namespace

Result<int> open_asset_checked(const AssetAllowed& allowed, const std::string& url) {
    auto path = asset_url_to_path(url);
    if (!path || !path->is_absolute() || !allowed(*path)) return fail(kAssetRefused);
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(kAssetRefused);
    struct stat st{};
    auto real = resolved_name(fd);
    // A FIFO or device fails S_ISREG. A link swapped in after the first check is judged here by
    // where it actually led.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || real.empty() || !allowed(real)) {
        ::close(fd);
        return fail(kAssetRefused);
    }
    // Reads should block normally; O_NONBLOCK only kept a FIFO from hanging the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string asset_mime_type(const std::filesystem::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"}, {".svg", "image/svg+xml"}, {".avif", "image/avif"},
        {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"}, {".json", "application/json"},
    }};
    // Only ASCII letters are folded, so ".MP4" still finds video/mp4.
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [e, type] : kTypes)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

}  // namespace ori::shell::gtk
