// Folder trees: which folder is which (by device and inode, so that links and bind mounts do not
// hide a folder), and one walk through a tree by folder descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/storage/storage.h"
#include "src/storage/storage_internal.h"

namespace ori::storage_detail {
namespace fs = std::filesystem;

// Identifies a path by the device and inode it leads to after links are followed. A path that
// holds a NUL byte gives nothing, because c_str() would cut it short and stat another name; so
// does a path that stat cannot reach.
std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Makes inner canonical, then climbs its parents and compares each with outer by identity, so a
// link or bind mount that names outer still matches. For example, with outer /data and inner
// /data/a/b, it tries /data/a/b, then /data/a, then /data, and answers true.
bool dir_within_or_equal(const fs::path& outer, const fs::path& inner) {
    const auto outer_id = file_id(outer);
    if (!outer_id) return false;
    std::error_code ec;
    fs::path p = fs::canonical(inner, ec);
    if (ec) return false;
    for (;;) {
        if (file_id(p) == outer_id) return true;
        const fs::path parent = p.parent_path();
        // The parent of "/" is "/" itself, which ends the climb at the root.
        if (parent == p || parent.empty()) return false;
        p = parent;
    }
}

namespace {

// Reports each entry of the open folder fd, with its path relative to the walk's root, and
// recurses into subfolders. fd passes to fdopendir and is closed on every way out. ancestors holds
// the identities of the folders above this one: each is pushed before a descent and popped after
// it.
void walk_folder(int fd, const std::string& relative, bool owned, bool follow_links, std::vector<FileId>& ancestors,
                 const std::function<void(const TreeEntry&)>& visit) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        visit({relative, TreeEntry::unlistable, 0, owned, false, errno, {}});
        ::close(fd);
        return;
    }
    const std::string prefix = relative.empty() ? std::string() : relative + "/";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string child = prefix;
        child += name;
        bool link = entry->d_type == DT_LNK;
        // Some file systems leave d_type unknown, so a stat that does not follow links decides
        // whether the name is a link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat own {};
            link = ::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }
        struct stat st {};
        // This stat follows links, so a link is classed by its target; a dangling link is reported
        // as other, with its errno.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) {
            visit({child, TreeEntry::other, 0, owned, link, errno, {}});
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            visit({child, TreeEntry::file, static_cast<std::uint64_t>(st.st_size), owned, link, 0,
                   {st.st_dev, st.st_ino}});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            visit({child, TreeEntry::other, 0, owned, link, 0, {}});
            continue;
        }
        // A folder that is one of its own parents (a link back up) would never end: it is walked
        // once, where it really lies.
        const FileId id{st.st_dev, st.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
            visit({child, TreeEntry::loop, 0, owned, link, 0, id});
            continue;
        }
        // What lies behind a link to a folder belongs to wherever it lies, not to this tree.
        const bool child_owned = owned && !link;
        // A folder is reported before its contents, so a visitor sees each parent ahead of its
        // children.
        visit({child, TreeEntry::folder, 0, owned, link, 0, id});
        if (link && !follow_links) continue;
        const int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) {
            visit({child, TreeEntry::unlistable, 0, owned, link, errno, id});
            continue;
        }
        ancestors.push_back(id);
        walk_folder(sub, child, child_owned, follow_links, ancestors, visit);
        ancestors.pop_back();
    }
    ::closedir(dir);
}

}  // namespace

// If root cannot be opened as a folder, the walk reports one unlistable entry with an empty path.
// Root's own identity seeds ancestors, so a link back to root is reported as a loop.
void walk_tree(const fs::path& root, bool follow_links, const std::function<void(const TreeEntry&)>& visit) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        visit({"", TreeEntry::unlistable, 0, true, false, errno, {}});
        return;
    }
    std::vector<FileId> ancestors;
    if (const auto id = file_id(root)) ancestors.push_back(*id);
    walk_folder(fd, "", true, follow_links, ancestors, visit);
}

bool tree_holds_folder(const fs::path& root, const std::vector<FileId>& folders) {
    if (folders.empty()) return false;
    if (const auto id = file_id(root); id && std::find(folders.begin(), folders.end(), *id) != folders.end())
        return true;
    bool found = false;
    // Links are not followed, and a folder reached as a link is not counted: only folders lying
    // inside root match.
    walk_tree(root, /*follow_links=*/false, [&](const TreeEntry& entry) {
        if (entry.kind == TreeEntry::folder && entry.owned && !entry.link &&
            std::find(folders.begin(), folders.end(), entry.id) != folders.end())
            found = true;
    });
    return found;
}

}  // namespace ori::storage_detail

namespace ori {

// Links are followed and nothing is deduplicated, so a file reached by two paths counts once for
// each path.
std::pair<std::uint64_t, std::uint64_t> dir_totals(const std::filesystem::path& path) {
    std::uint64_t files = 0, bytes = 0;
    storage_detail::walk_tree(path, /*follow_links=*/true, [&](const storage_detail::TreeEntry& entry) {
        if (entry.kind != storage_detail::TreeEntry::file) return;
        files += 1;
        bytes += entry.size;
    });
    return {files, bytes};
}

}  // namespace ori
