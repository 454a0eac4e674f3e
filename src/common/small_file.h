#pragma once
// Reading and replacing the program's own small files (settings, side files, the registry file).
// Any of them may have been replaced by a FIFO, a device, a link to one or a huge file: reads
// never block, take regular files only and stop at a size cap. Replacements go through a unique
// temporary file beside the target that is flushed to disk before it is renamed over it.
#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ori {

// Why a small file gave no content.
struct SmallFileError {
    enum Kind {
        missing,      // nothing under that name (or a link to nothing)
        not_regular,  // a folder, FIFO, device or socket
        too_large,    // a regular file above the cap
        unreadable,   // exists, but opening or reading it failed (permissions, I/O error)
    };
    Kind kind = missing;
    int error = 0;  // the errno of a failed open or read
};

// Whether reading a small file follows a link at its name.
enum class Links { follow, refuse };

// The whole content of the regular file at `path`, relative to the folder descriptor `dir`
// (AT_FDCWD for the working folder), when it holds at most `max_bytes` bytes. With Links::refuse
// a link at the name counts as not regular.
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                           int dir = AT_FDCWD, Links links = Links::follow);

// The same for a name that a listing of the folder `dir` just gave as a regular file (not a link):
// the type is taken from the listing, so the file is only opened (not following a link, never
// blocking) and read once into a buffer of the cap. Something else swapped in meanwhile gives no
// content, or at most `max_bytes` of it.
std::expected<std::string, SmallFileError> read_listed_small_file(int dir, const char* name, std::size_t max_bytes);

// A new file with a name that nothing in `folder` bears, "<prefix><random><suffix>", created
// exclusively with `mode` (the umask applies). The open descriptor (O_RDWR) and its path, or errno.
std::expected<std::pair<int, std::filesystem::path>, int> create_unique_file(const std::filesystem::path& folder,
                                                                             std::string_view prefix,
                                                                             std::string_view suffix, mode_t mode);

// Writes all of `text` to `fd`; 0 or errno.
int write_all(int fd, std::string_view text);

// Flushes a folder's entries (a rename in it) to disk; failures are ignored, as some file systems
// cannot sync a folder.
void sync_folder(const std::filesystem::path& folder);

// Where replacing a file failed, with errno.
struct ReplaceError {
    bool at_rename = false;  // false: writing the temporary file failed
    int error = 0;
};

// Replaces `path` whole with `text`: written to a unique temporary file beside it (named after it),
// flushed to disk, renamed over `path`, then the folder flushed. `before_rename`, when given, runs
// between the write and the rename; an errno it answers counts as a failed rename. A failure
// removes the temporary file and leaves `path` as it was.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view text,
                                               mode_t mode = 0644,
                                               const std::function<int()>& before_rename = {});

// An advisory lock between processes (an open-file-description lock on a lock file), held while
// the object lives. Writers that wait take turns with the holder rather than race it.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock on `lock_file` (created when missing), waiting at most `wait`. An unusable lock
    // file (not creatable, not a regular file, a file system without locks) gives an unheld lock,
    // since the caller's own write would then fail or go unprotected either way; only a lock that
    // another process keeps past `wait` is an error (EWOULDBLOCK).
    static std::expected<FileLock, int> acquire(const std::filesystem::path& lock_file,
                                                std::chrono::milliseconds wait);
    bool held() const { return fd_ >= 0; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ori
