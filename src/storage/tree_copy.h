#pragma once
// The copy and the deletion of a migration's folders, from one plan made by walking the source.
// Every copy is a new file (a name that already exists at the target is a collision, never
// overwritten), each one is checked by its own size, the copies are on disk before the caller
// records them, and the deletion removes only the files whose copy was checked and that have not
// changed since.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "src/common/result.h"
#include "src/storage/storage_internal.h"

namespace ori::storage_detail {

// What one walk of a folder found: every entry in walk order, and the regular files' count and
// bytes (as dir_totals counts them).
struct TreePlan {
    std::filesystem::path root;
    std::vector<TreeEntry> entries;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
TreePlan plan_tree(const std::filesystem::path& root);

// A file as it was when it was copied: any write, replacement or truncation changes one of these.
// A new or removed hard link changes the ctime too, but not the file: with the link count changed,
// a changed ctime alone is no change.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    timespec mtime{}, ctime{};
    nlink_t links = 0;
    bool operator==(const FileStamp& other) const;
};

// What became of one planned file.
struct FileCopy {
    enum State {
        pending,  // not copied (the copy ended before it)
        copied,   // copied; `copy_size` is what the copy holds
        changed,  // the source changed while it was copied: its copy was removed, the source stays
        vanished, // the source was gone (deleted or renamed) when its turn came: nothing to copy
    };
    State state = pending;
    FileStamp source;  // the source as it was copied
    std::uint64_t copy_size = 0;
    FileId copy{};  // the copy this move made (copied)
};

// The outcome of copying one plan: one record per plan entry (only file entries are used).
struct TreeCopy {
    std::filesystem::path destination;
    std::vector<FileCopy> files;
    std::vector<std::filesystem::path> folders;  // the folders it made under `destination`
    bool flushed_each = false;  // every copy and folder was flushed on its own (see flush_copies)
    FileId destination_id{};    // of `destination` once it was there
    bool started = false;       // `destination` was made or found
};

// Whether the copy's destination is no longer the folder it wrote to (its disk unmounted or
// pulled out: the path now leads elsewhere, or nowhere).
bool destination_gone(const TreeCopy& copy);
// The cause for the user when the target disk went away.
std::string destination_gone_text(const std::filesystem::path& target);

// Removes what this copy made and nothing else: the copies it made (while they are still those
// files) and then the folders it made, once empty. A destination that was a link to a folder
// keeps its link.
void remove_made(const TreePlan& plan, const TreeCopy& copy);

// Whether the target's file system can hold every planned file and folder: the largest file
// (FAT32) and the names it takes (FAT32 and exFAT), also as its driver here takes them. Otherwise
// the text for the user, naming the limit and the source files that break it.
Status check_target_limits(App app, const std::filesystem::path& target, const std::vector<const TreePlan*>& plans);

// Stands for "not a regular file" where an errno is expected.
inline constexpr int kNotRegularFile = -1;
// The cause of a failed copy step for the user: a full disk says so.
std::string copy_error_text(int error);

// Copies the planned tree to `destination` (created with its parents): the folders, then the
// files a few at a time. Each copy is created new and keeps its source's permission bits and
// times. `copied` is called with the planned size of each file once it is done, one call at a
// time. A source file that is gone when its turn comes (deleted or renamed meanwhile) is skipped
// and recorded as vanished. The first failure ends the copy with "创建目录 {} 失败: {}",
// "读取目录 {} 失败: {}" or "复制 {} 失败: {}"; two source names that the target disk takes for one
// (a disk that ignores letter case) are named both; a target disk that went away is said to.
Status copy_tree(const TreePlan& plan, const std::filesystem::path& destination,
                 const std::function<void(std::uint64_t)>& copied, TreeCopy& out);

// The plan's files that were gone when their turn came, "/"-separated under the root, sorted.
std::vector<std::string> vanished_files(const TreePlan& plan, const TreeCopy& copy);

// Puts the copies (data and folder entries) on disk before they are recorded anywhere: one
// syncfs per file system, or, where that does not reach the disk (a file system in user space),
// the copies flushed one by one. The cause for the user on failure.
Status flush_copies(const std::vector<const TreeCopy*>& copies, const std::vector<std::filesystem::path>& folders);

// Each copied file checked where it lies now: a regular file holding as many bytes as its source.
// False at the first copy that does not.
bool copies_match(const TreePlan& plan, const TreeCopy& copy);

// What the deletion of an old folder left.
struct TreeDeletion {
    int error = 0;                  // the first removal that failed (0: none)
    std::vector<std::string> kept;  // what stayed because it was not copied as it is now, "/"-separated
                                    // under the root
    bool root_removed = false;
};

// Deletes the files of the plan whose copy was checked and that are unchanged since, the links the
// plan went through, and then the folders that are left empty. Everything else stays.
TreeDeletion delete_copied(const TreePlan& plan, const TreeCopy& copy);

}  // namespace ori::storage_detail
