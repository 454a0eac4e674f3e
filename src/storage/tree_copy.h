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
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileStamp& other) const;
};

// What became of one planned file.
struct FileCopy {
    enum State {
        pending,  // not copied (the copy ended before it)
        copied,   // copied; `copy_size` is what the copy holds
        changed,  // the source changed while it was copied: its copy was removed, the source stays
    };
    State state = pending;
    FileStamp source;  // the source as it was copied
    std::uint64_t copy_size = 0;
};

// The outcome of copying one plan: one record per plan entry (only file entries are used).
struct TreeCopy {
    std::filesystem::path destination;
    std::vector<FileCopy> files;
    std::vector<std::filesystem::path> folders;  // the folders it made under `destination`
    bool flushed_each = false;  // every copy and folder was flushed on its own (see flush_copies)
};

// Stands for "not a regular file" where an errno is expected.
inline constexpr int kNotRegularFile = -1;
// The cause of a failed copy step for the user: a full disk says so.
std::string copy_error_text(int error);

// Copies the planned tree to `destination` (created with its parents): the folders, then the
// files a few at a time. Each copy is created new and keeps its source's permission bits and
// times. `copied` is called with the planned size of each file once it is done, one call at a
// time. The first failure ends the copy with "创建目录 {} 失败: {}", "读取目录 {} 失败: {}" or
// "复制 {} 失败: {}"; two source names that the target disk takes for one (a disk that ignores
// letter case) are named both.
Status copy_tree(const TreePlan& plan, const std::filesystem::path& destination,
                 const std::function<void(std::uint64_t)>& copied, TreeCopy& out);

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
