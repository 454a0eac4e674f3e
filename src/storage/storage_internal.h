#pragma once
// Pieces shared by the files of the storage module.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/storage/storage.h"

namespace ori::storage_detail {

// The file operations a test replaced (empty members: none).
StorageFileOps current_file_ops();
// Removes a tree with everything under it (links are removed, not followed), or as the test says.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

// The path as text, invalid sequences replaced, ASCII letters lower-cased.
std::string folded_path_text(const std::filesystem::path& path);

// Which file or folder an entry is, whatever path reaches it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
// Of the entry at `path`, links followed.
std::optional<FileId> file_id(const std::filesystem::path& path);
// Whether the folder `inner` is the folder `outer` or lies under it, by identity: one of the folders
// on the canonical path of `inner` is `outer` (which also sees through links and bind mounts).
bool dir_within_or_equal(const std::filesystem::path& outer, const std::filesystem::path& inner);

// One entry met by walk_tree.
struct TreeEntry {
    enum Kind { file, folder, other, unlistable };
    std::string relative;  // path under the root, "/"-separated; empty for the root itself
    Kind kind = other;
    std::uint64_t size = 0;  // of a regular file, links followed
    bool owned = true;       // lies in the tree itself, not behind a link to a folder
    int error = 0;           // other: why its information cannot be read (0: not a regular file);
                             // unlistable: why the folder cannot be listed
    FileId id{};             // of a folder or a regular file
};
// Walks the tree under `root` in listing order, each folder before what it holds. Entries are
// tested with links followed; links to folders are descended into when `follow_links` says so. A
// folder that is one of its own parents is left out, so no walk is endless.
void walk_tree(const std::filesystem::path& root, bool follow_links,
               const std::function<void(const TreeEntry&)>& visit);
// Whether `root` is, or physically holds (links not followed), one of `folders`.
bool tree_holds_folder(const std::filesystem::path& root, const std::vector<FileId>& folders);

}  // namespace ori::storage_detail
