#include "platform/shell/gtk/user_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.h"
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

// A folder others could rearrange: owned by somebody else than us or root, or writable by
// others without the sticky bit that keeps them to their own entries (as in /tmp).
Status folder_is_safe(const std::filesystem::path& dir, const struct stat& st) {
    if (st.st_uid != ::getuid() && st.st_uid != 0)
        return fail(fmt::format("目录 {} 属于其他用户", dir.string()));
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return fail(fmt::format("目录 {} 可被其他用户改动", dir.string()));
    return {};
}

// A private folder, open as `fd`: ours, and writable by nobody else. Its status goes to `st`
// when asked for.
Status own_unshared_folder(int fd, const std::filesystem::path& dir, struct stat* st) {
    struct stat own{};
    if (!st) st = &own;
    if (::fstat(fd, st) != 0) return fail(fmt::format("无法读取私有目录 {}: {}", dir.string(), os_error_text(errno)));
    if (st->st_uid != ::getuid()) return fail(fmt::format("私有目录 {} 不属于当前用户", dir.string()));
    if (st->st_mode & (S_IWGRP | S_IWOTH)) return fail(fmt::format("私有目录 {} 可被其他用户写入", dir.string()));
    return {};
}

// `path` and every folder above it. With `follow` false links are looked at themselves (only
// their owner can replace them where others may not rename entries).
Status chain_is_safe(const std::filesystem::path& path, bool follow) {
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
            return fail(fmt::format("无法读取目录 {}: {}", p.string(), os_error_text(errno)));
        if (auto ok = folder_is_safe(p, st); !ok) return ok;
        if (p == p.parent_path()) break;
    }
    return {};
}

// Makes the missing folders of `base` / `below` with mode 0700 (the umask cannot widen that),
// without creating anything before the place is known to be safe: the deepest folder of `base`
// that exists is checked first, as written and where its links lead. Below it every folder is
// made and opened relative to its parent, following no link, and must be ours and writable by
// nobody else; a link there ends it.
Status make_private_folders(const std::filesystem::path& base, const std::filesystem::path& below) {
    std::filesystem::path existing = base;
    std::vector<std::filesystem::path> missing;
    for (struct stat st{}; ::lstat(existing.c_str(), &st) != 0;) {
        if (errno != ENOENT || existing == existing.parent_path() || existing.filename().empty())
            return fail(fmt::format("无法读取目录 {}: {}", existing.string(), os_error_text(errno)));
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    std::reverse(missing.begin(), missing.end());
    for (const auto& part : below) missing.push_back(part);

    if (auto ok = ancestors_are_safe(existing / "x"); !ok) return ok;
    int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("无法打开目录 {}: {}", existing.string(), os_error_text(errno)));
    std::filesystem::path at = existing;
    for (const auto& part : missing) {
        at /= part;
        if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("无法创建私有目录 {}: {}", at.string(), os_error_text(err)));
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            if (err == ELOOP || err == ENOTDIR) return fail(fmt::format("私有目录 {} 不是目录", at.string()));
            return fail(fmt::format("无法打开私有目录 {}: {}", at.string(), os_error_text(err)));
        }
        fd = next;
        if (Status status = own_unshared_folder(fd, at, nullptr); !status) {
            ::close(fd);
            return status;
        }
    }
    ::close(fd);
    return {};
}

// A private folder of ours, looked at without creating or changing anything.
bool is_own_private_dir(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
    ::close(fd);
    return ok;
}

// The last resort beside the fixed name: the first folder of ours that an earlier start made
// there, else a new one.
Result<std::filesystem::path> last_resort_dir(const std::filesystem::path& temp, const std::string& fixed_name) {
    if (auto ok = ancestors_are_safe(temp / fixed_name); !ok) return std::unexpected(ok.error());
    const std::string prefix = fixed_name + "-";
    std::vector<std::string> ours;
    if (int dir_fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        if (DIR* listing = ::fdopendir(::dup(dir_fd))) {
            while (dirent* entry = ::readdir(listing)) {
                std::string_view name = entry->d_name;
                if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                    is_own_private_dir(dir_fd, entry->d_name))
                    ours.emplace_back(name);
            }
            ::closedir(listing);
        }
        ::close(dir_fd);
    }
    if (!ours.empty()) {
        std::sort(ours.begin(), ours.end());
        return temp / ours.front();
    }
    std::string pattern = (temp / prefix).string() + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return fail(fmt::format("无法创建私有目录 {}: {}", pattern, os_error_text(errno)));
    if (auto ok = ensure_private_dir(pattern); !ok) return std::unexpected(ok.error());
    return std::filesystem::path(pattern);
}

// The pid in "<prefix><digits><suffix>", or 0.
pid_t pid_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 9) return 0;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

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
    // Checked on the opened folder itself, so nothing can be swapped in between.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(fmt::format("私有目录 {} 不是目录", dir.string()));
        return fail(fmt::format("无法打开私有目录 {}: {}", dir.string(), os_error_text(errno)));
    }
    struct stat st{};
    Status status = own_unshared_folder(fd, dir, &st);
    if (status && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        status = fail(fmt::format("无法设置私有目录 {} 的权限: {}", dir.string(), os_error_text(errno)));
    ::close(fd);
    return status;
}

Status ancestors_are_safe(const std::filesystem::path& dir) {
    const std::filesystem::path parent = dir.parent_path();
    // As written, links included, and then where the links lead.
    if (auto ok = chain_is_safe(parent, false); !ok) return ok;
    std::error_code ec;
    auto real = std::filesystem::canonical(parent, ec);
    if (ec) return fail(fmt::format("无法读取目录 {}: {}", parent.string(), ec.message()));
    return chain_is_safe(real, true);
}

RuntimePlaces runtime_places_from_env() {
    RuntimePlaces places;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') places.xdg_runtime = runtime;
    const char* temp = std::getenv("TMPDIR");
    if (temp && *temp == '/') places.temp = temp;
    places.cache = xdg_dir("XDG_CACHE_HOME", ".cache");
    return places;
}

Result<RuntimeDir> choose_runtime_dir(const std::string& identifier, const RuntimePlaces& places) {
    const std::string fixed_name = fmt::format("{}-{}", identifier, ::getuid());
    std::vector<std::filesystem::path> candidates;
    if (places.xdg_runtime) candidates.push_back(*places.xdg_runtime / identifier);
    candidates.push_back(places.temp / fixed_name);
    candidates.push_back(places.cache / identifier / "run");
    std::string reasons;
    for (const auto& dir : candidates) {
        Status ok;
        if (dir.parent_path() == places.cache / identifier) ok = make_private_folders(places.cache, identifier);
        if (ok) ok = ancestors_are_safe(dir);
        if (ok) ok = ensure_private_dir(dir);
        if (ok) {
            if (!reasons.empty()) log_line(fmt::format("[shell] {}；改用运行目录 {}", reasons, dir.string()));
            return RuntimeDir{dir, false};
        }
        reasons += (reasons.empty() ? "" : "；") + ok.error();
    }
    auto last = last_resort_dir(places.temp, fixed_name);
    if (!last) return fail(fmt::format("没有可用的私有运行目录: {}；{}", reasons, last.error()));
    log_line(fmt::format("[shell] {}；改用运行目录 {}", reasons, last->string()));
    return RuntimeDir{*last, true};
}

Result<RuntimeDir> private_runtime_dir(const std::string& identifier) {
    static std::mutex mutex;
    static std::map<std::string, RuntimeDir> chosen;
    std::lock_guard lock(mutex);
    if (auto it = chosen.find(identifier); it != chosen.end()) return it->second;
    auto dir = choose_runtime_dir(identifier, runtime_places_from_env());
    if (dir) chosen[identifier] = *dir;
    return dir;
}

std::string instance_socket(const std::string& identifier, const RuntimeDir& dir) {
    if (!dir.last_resort) return (dir.path / "instance.sock").string();
    // Named after the temp folder too (hashed, FNV-1a): starts with another temp folder are
    // other instances, as their folders are.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : dir.path.parent_path().string()) hash = (hash ^ c) * 1099511628211ull;
    return fmt::format("@{}-{}-{:016x}.instance", identifier, ::getuid(), hash);
}

std::size_t remove_stale_runtime_files(const std::filesystem::path& dir) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    struct stat st{};
    // Only ever inside a private folder of ours.
    if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(dir_fd);
        return 0;
    }
    DIR* listing = ::fdopendir(::dup(dir_fd));
    if (!listing) {
        ::close(dir_fd);
        return 0;
    }
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        pid_t pid = pid_in_name(name, "asset-", ".sock");
        bool socket = pid != 0;
        if (!socket) pid = pid_in_name(name, "tray-icon-", ".png");
        if (pid <= 0 || pid == ::getpid()) continue;
        struct stat file{};
        if (::fstatat(dir_fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_uid != ::getuid()) continue;
        if (socket ? !S_ISSOCK(file.st_mode) : !S_ISREG(file.st_mode)) continue;
        if (!process_alive(pid)) stale.emplace_back(name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& name : stale)
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    ::close(dir_fd);
    return removed;
}

}  // namespace ori::shell::gtk
