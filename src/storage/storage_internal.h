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

#include "src/common/result.h"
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
    // loop: a folder that is one of its own parents (a link back up), neither copied nor
    // descended into.
    enum Kind { file, folder, other, unlistable, loop };
    std::string relative;  // path under the root, "/"-separated; empty for the root itself
    Kind kind = other;
    std::uint64_t size = 0;  // of a regular file, links followed
    bool owned = true;       // the entry lies in the tree itself, not behind a link to a folder
    bool link = false;       // the entry is itself a link (to the file or folder it is counted as)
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

// Up to the first few of `names`, joined by "、", with " 等 {n} 个" when there are more.
std::string names_text(const std::vector<std::string>& names);

// The mark of a move's unfinished copy in its target folder.
std::filesystem::path move_marker_path(const std::filesystem::path& target);
bool has_move_marker(const std::filesystem::path& target);
// Notes the target and the old folders in the configuration folder, then marks the target; both
// on disk before this returns.
Status mark_unfinished_move(App app, const std::filesystem::path& target,
                            const std::filesystem::path& old_wallpapers = {},
                            const std::filesystem::path& old_backup = {});
// Removes the mark only (the copy is recorded; the note stays until the old folders are gone).
void drop_move_marker(const std::filesystem::path& target);
void drop_move_note(App app);
// Removes the mark and the note.
void unmark_move(App app, const std::filesystem::path& target);

// What the clean-up of an unfinished copy did.
struct CopyCleanUp {
    bool marked = false;             // the target bore the mark and holds no storage in use
    std::size_t removed = 0;         // files of the copy removed
    std::vector<std::string> kept;   // what is not the copy's and stayed, "wallpapers/…" or "backup/…"
};
// With the mark at `target`, removes what the move copied there (its wallpapers and backup
// folders): a file only when its bytes are those of the old file of that name, so the user's
// own files stay. Nothing when one of the folders is or holds storage in use.
CopyCleanUp remove_unfinished_copy(App app, const std::filesystem::path& target);
// Deals with what a move cut short left (see recover_unfinished_migration); what it did to an
// unfinished copy, and at which target.
CopyCleanUp recover_move(App app, std::filesystem::path* cleaned_target);
// "{n} 个文件或文件夹不是上次未完成的迁移留下的，已原样保留：{names}"
std::string kept_files_text(const std::vector<std::string>& kept);

}  // namespace ori::storage_detail
