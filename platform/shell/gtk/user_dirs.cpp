#include "platform/shell/gtk/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "src/common/os_error.h"

namespace ori::shell::gtk {

namespace {

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    return "/";
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    // Relative values are invalid by the XDG rules and ignored.
    if (value && *value == '/') return value;
    return home_dir() / fallback_below_home;
}

}  // namespace

std::filesystem::path roaming_dir(const std::string& identifier) {
    return xdg_dir("XDG_CONFIG_HOME", ".config") / identifier;
}

std::filesystem::path local_data_dir(const std::string& identifier) {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("无法创建私有目录 {}: {}", dir.string(), os_error_text(errno)));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(fmt::format("无法读取私有目录 {}: {}", dir.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("私有目录 {} 不属于当前用户", dir.string()));
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(fmt::format("无法设置私有目录 {} 的权限: {}", dir.string(), os_error_text(errno)));
    return {};
}

Result<std::filesystem::path> private_runtime_dir(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    if (runtime && *runtime == '/') {
        dir = std::filesystem::path(runtime) / identifier;
    } else {
        dir = std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
    }
    if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

}  // namespace ori::shell::gtk
