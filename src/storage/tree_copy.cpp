// Copying and deleting a migration's trees: a plan from one walk, the files copied a few at a time
// in the kernel (copy_file_range), each into a file of its own, flushed to disk, and checked.
#include "src/storage/tree_copy.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "src/common/os_error.h"
#include "src/common/utf.h"
#include "src/gallery/gallery.h"

namespace ori::storage_detail {
namespace fs = std::filesystem;

namespace {

// Files copied at the same time. One copy does not keep a fast disk busy (the kernel copies a file
// in chunks, one after another); more than a few only make the disks seek.
constexpr unsigned kCopyThreads = 4;
constexpr unsigned kDeleteThreads = 4;
// statfs's f_type of a file system in user space: syncfs does not reach its disk.
constexpr long kFuseMagic = 0x65735546;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim, st.st_nlink};
}

std::optional<FileStamp> stamp_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

bool is_fuse(int fd) {
    struct statfs sf {};
    return ::fstatfs(fd, &sf) == 0 && static_cast<long>(sf.f_type) == kFuseMagic;
}

int read_write_copy(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += n;
        }
    }
}

struct CopiedFile {
    FileStamp source;
    std::uint64_t copy_size = 0;
    bool changed = false;  // the source changed while it was read; the copy is gone again
    FileId copy{};
};

// Copies the regular file `from` into the new file `to` with its permission bits and times; with
// `flush`, the copy is on disk before this returns. An existing `to` is never touched (EEXIST).
// The outcome, or errno (kNotRegularFile).
std::expected<CopiedFile, int> copy_regular_file(const fs::path& from, const fs::path& to, bool flush) {
    const Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (in.fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, st.st_mode & 07777)};
    if (out.fd < 0) return std::unexpected(errno);
    const auto give_up = [&](int err) {
        ::close(std::exchange(out.fd, -1));
        ::unlink(to.c_str());
        return std::unexpected(err);
    };
    bool first = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            first = false;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Kernels and file systems that cannot copy between these two files: copy by hand.
        if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            if (const int err = read_write_copy(in.fd, out.fd); err != 0) return give_up(err);
            break;
        }
        return give_up(errno);
    }
    // The gallery sorts by the time of last change: a moved file keeps its place.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.fd, times);
    (void)::fchmod(out.fd, st.st_mode & 07777);
    if (flush && ::fsync(out.fd) != 0) return give_up(errno);
    struct stat copied {};
    if (::fstat(out.fd, &copied) != 0) return give_up(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) {  // a late write error
        const int err = errno;
        ::unlink(to.c_str());
        return std::unexpected(err);
    }
    CopiedFile done{stamp_of(st), static_cast<std::uint64_t>(copied.st_size), false, {copied.st_dev, copied.st_ino}};
    // Written to while it was read: the copy may hold half of each version. It goes, and the
    // source stays where it is.
    struct stat after {};
    if (::fstat(in.fd, &after) != 0 || !(stamp_of(after) == done.source)) {
        done.changed = true;
        ::unlink(to.c_str());
    }
    return done;
}

fs::path joined(const fs::path& root, const std::string& relative) {
    return relative.empty() ? root : root / relative;
}

// Runs `work(i)` for i in [0, count) on up to `threads` threads; `work` answers false to stop all.
void run_parallel(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto worker = [&] {
        for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
            if (!work(i)) stop.store(true);
    };
    const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(threads, count)) - (count > 0 ? 1 : 0);
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < extra; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than wished for: the ones there are do all of it.
    }
    worker();
    for (auto& thread : pool) thread.join();
}

// A name with its letters folded as a disk that ignores letter case folds them (per UTF-16 unit,
// as exFAT's and NTFS's up-case tables do).
std::u16string folded_name(const std::string& name) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u16string units = utf8_to_utf16(name);
    for (char16_t& unit : units) {
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        else if (unit >= 0x80 && (unit < 0xD800 || unit > 0xDFFF) && utf8)
            unit = static_cast<char16_t>(::towlower_l(static_cast<wint_t>(unit), utf8));
    }
    return units;
}

// Something this copy made at the target, and what it was made from.
struct Made {
    fs::path to;
    fs::path from;
};

// The source of what this copy already made under the name that `to` collided with: the same
// name with letters folded, or the same file by identity.
std::optional<fs::path> collided_with(const fs::path& to, const std::vector<Made>& made) {
    const std::u16string folded = folded_name(to.filename().string());
    for (const Made& m : made)
        if (m.to.parent_path() == to.parent_path() && folded_name(m.to.filename().string()) == folded) return m.from;
    const auto id = file_id(to);
    if (!id) return std::nullopt;
    for (const Made& m : made)
        if (m.to.parent_path() == to.parent_path() && file_id(m.to) == id) return m.from;
    return std::nullopt;
}

std::string collision_text(const fs::path& from, const fs::path& to, const std::optional<fs::path>& other) {
    if (!other)
        return fmt::format("复制 {} 失败: 目标位置已有同名的 {}", path_to_lossy_string(from), path_to_lossy_string(to));
    return fmt::format("复制 {} 失败: 目标磁盘不区分文件名的大小写，它与 {} 在那里是同一个名字，请先给其中一个改名",
                       path_to_lossy_string(from), path_to_lossy_string(*other));
}

void remove_one(const fs::path& path, bool folder, std::error_code& ec) {
    if (const auto hook = current_file_ops().remove) {
        hook(path, ec);
        return;
    }
    ec.clear();
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) ec.assign(errno, std::generic_category());
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && same_time(mtime, other.mtime) &&
           (same_time(ctime, other.ctime) || links != other.links);
}

bool destination_gone(const TreeCopy& copy) {
    return copy.started && file_id(copy.destination) != copy.destination_id;
}

std::string destination_gone_text(const fs::path& target) {
    return fmt::format("目标磁盘已断开或被卸载（{} 已不是复制开始时的那个文件夹），复制没有完成",
                       path_to_lossy_string(target));
}

std::vector<std::string> vanished_files(const TreePlan& plan, const TreeCopy& copy) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < plan.entries.size() && i < copy.files.size(); ++i)
        if (copy.files[i].state == FileCopy::vanished) out.push_back(plan.entries[i].relative);
    std::sort(out.begin(), out.end());
    return out;
}

void remove_made(const TreePlan& plan, const TreeCopy& copy) {
    if (!copy.started) return;
    for (std::size_t i = 0; i < plan.entries.size() && i < copy.files.size(); ++i) {
        const FileCopy& file = copy.files[i];
        if (file.state != FileCopy::copied) continue;
        const fs::path path = joined(copy.destination, plan.entries[i].relative);
        struct stat st {};
        // Only while it is still the file this copy made: anything put there since stays.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == file.copy)
            ::unlink(path.c_str());
    }
    for (auto it = copy.folders.rbegin(); it != copy.folders.rend(); ++it) ::rmdir(it->c_str());
    struct stat st {};
    if (::lstat(copy.destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(copy.destination.c_str());
}

std::string copy_error_text(int error) {
    if (error == ENOSPC || error == EDQUOT) return fmt::format("目标磁盘空间不足: {}", os_error_text(error));
    if (error == kNotRegularFile) return "不是普通文件";
    return os_error_text(error);
}

TreePlan plan_tree(const fs::path& root) {
    TreePlan plan;
    plan.root = root;
    walk_tree(root, /*follow_links=*/true, [&](const TreeEntry& entry) {
        if (entry.kind == TreeEntry::file) {
            plan.files += 1;
            plan.bytes += entry.size;
        }
        plan.entries.push_back(entry);
    });
    return plan;
}

Status copy_tree(const TreePlan& plan, const fs::path& destination, const std::function<void(std::uint64_t)>& copied,
                 TreeCopy& out) {
    out.destination = destination;
    out.folders.clear();
    out.files.assign(plan.entries.size(), FileCopy{});
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
        return fail(fmt::format("创建目录 {} 失败: {}", path_to_lossy_string(destination), copy_error_text(ec.value())));
    if (const auto id = file_id(destination)) {
        out.destination_id = *id;
        out.started = true;
    }
    {
        const Fd dir{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        out.flushed_each = dir.fd >= 0 && is_fuse(dir.fd);
    }
    // Folders first, in walk order, and whatever cannot be copied ends the copy before any file.
    std::vector<Made> made;
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const TreeEntry& entry = plan.entries[i];
        const fs::path from = joined(plan.root, entry.relative);
        const fs::path to = joined(destination, entry.relative);
        switch (entry.kind) {
            case TreeEntry::folder:
                if (::mkdir(to.c_str(), 0755) != 0) {
                    const int err = errno;
                    if (destination_gone(out)) return fail(destination_gone_text(destination));
                    // The target folders were empty: a name that is taken is one this copy made.
                    if (err == EEXIST)
                        return fail(fmt::format("创建目录 {} 失败: {}", path_to_lossy_string(to),
                                                collision_text(from, to, collided_with(to, made))));
                    return fail(fmt::format("创建目录 {} 失败: {}", path_to_lossy_string(to), copy_error_text(err)));
                }
                made.push_back({to, from});
                out.folders.push_back(to);
                break;
            case TreeEntry::unlistable:
                return fail(fmt::format("读取目录 {} 失败: {}", path_to_lossy_string(from), os_error_text(entry.error)));
            case TreeEntry::other:
                return fail(fmt::format("复制 {} 失败: {}", path_to_lossy_string(from),
                                        copy_error_text(entry.error ? entry.error : kNotRegularFile)));
            case TreeEntry::file:
                files.push_back(i);
                break;
            case TreeEntry::loop:
                break;
        }
    }

    const auto hook = current_file_ops().copy_file;
    std::mutex mutex;
    std::string error;
    std::optional<std::size_t> collided;  // the file whose name was taken, when that ended the copy
    run_parallel(files.size(), hook ? 1 : kCopyThreads, [&](std::size_t k) {
        const std::size_t i = files[k];
        const TreeEntry& entry = plan.entries[i];
        const fs::path from = joined(plan.root, entry.relative);
        const fs::path to = joined(destination, entry.relative);
        std::expected<CopiedFile, int> done = std::unexpected(0);
        if (hook) {
            const auto before = stamp_at(from);
            std::error_code hook_ec;
            struct stat existing {};
            if (::lstat(to.c_str(), &existing) == 0) {
                hook_ec.assign(EEXIST, std::generic_category());  // as the exclusive create would
            } else {
                hook(from, to, hook_ec);
                if (hook_ec) ::unlink(to.c_str());  // the half it may have written
            }
            std::error_code size_ec;
            const auto size = fs::file_size(to, size_ec);
            if (hook_ec)
                done = std::unexpected(hook_ec.value());
            else if (!before)
                done = std::unexpected(ENOENT);
            else
                done = CopiedFile{*before, size_ec ? 0 : static_cast<std::uint64_t>(size), stamp_at(from) != before,
                                  file_id(to).value_or(FileId{})};
            if (done && done->changed) fs::remove(to, size_ec);
        } else {
            done = copy_regular_file(from, to, out.flushed_each);
        }
        // A source that is gone was deleted or renamed since the walk: nothing to copy. (Its new
        // name, if any, is a file that arrived, and stays where it is.)
        const bool vanished = !done && !destination_gone(out) && done.error() == ENOENT && !stamp_at(from);
        std::lock_guard lock(mutex);
        if (vanished) {
            out.files[i].state = FileCopy::vanished;
            copied(entry.size);
            return true;
        }
        if (!done) {
            if (error.empty()) {
                if (destination_gone(out))
                    error = destination_gone_text(destination);
                else if (done.error() == EEXIST)
                    collided = i;
                else
                    error = fmt::format("复制 {} 失败: {}", path_to_lossy_string(from), copy_error_text(done.error()));
            }
            return false;
        }
        FileCopy& record = out.files[i];
        record.state = done->changed ? FileCopy::changed : FileCopy::copied;
        record.source = done->source;
        record.copy_size = done->copy_size;
        record.copy = done->copy;
        if (!done->changed) made.push_back({to, from});
        copied(entry.size);
        return true;
    });
    if (collided) {
        // Every copy that was under way has ended and is in `made`.
        const TreeEntry& entry = plan.entries[*collided];
        const fs::path to = joined(destination, entry.relative);
        return fail(collision_text(joined(plan.root, entry.relative), to, collided_with(to, made)));
    }
    if (!error.empty()) return fail(error);
    return {};
}

Status flush_copies(const std::vector<const TreeCopy*>& copies, const std::vector<fs::path>& folders) {
    std::vector<dev_t> synced;
    const auto flush = [&](const fs::path& folder, bool flushed_each) -> int {
        const Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd < 0) return errno;
        if (flushed_each || is_fuse(dir.fd)) {
            // The files are on disk already; the folder's own entries follow. Some file systems
            // in user space cannot flush a folder and say so.
            if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOSYS && errno != EROFS) return errno;
            return 0;
        }
        struct stat st {};
        if (::fstat(dir.fd, &st) != 0) return errno;
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) return 0;
        // One call writes back every dirty page and folder entry of the disk and waits for it.
        if (::syncfs(dir.fd) != 0) return errno;
        synced.push_back(st.st_dev);
        return 0;
    };
    const auto failed = [](int err) { return fail(fmt::format("写入目标磁盘失败: {}", copy_error_text(err))); };
    for (const TreeCopy* copy : copies) {
        if (copy->flushed_each)
            for (auto it = copy->folders.rbegin(); it != copy->folders.rend(); ++it)
                if (const int err = flush(*it, true); err != 0) return failed(err);
        if (const int err = flush(copy->destination, copy->flushed_each); err != 0) return failed(err);
    }
    for (const fs::path& folder : folders)
        if (const int err = flush(folder, false); err != 0) return failed(err);
    return {};
}

bool copies_match(const TreePlan& plan, const TreeCopy& copy) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const FileCopy& file = copy.files[i];
        if (plan.entries[i].kind != TreeEntry::file || file.state == FileCopy::changed ||
            file.state == FileCopy::vanished)
            continue;
        if (file.state != FileCopy::copied || file.copy_size != file.source.size) return false;
        struct stat st {};
        const fs::path at = joined(copy.destination, plan.entries[i].relative);
        if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != file.source.size)
            return false;
    }
    return true;
}

TreeDeletion delete_copied(const TreePlan& plan, const TreeCopy& copy) {
    TreeDeletion result;
    std::mutex mutex;
    std::set<std::string> failed;
    const auto note_failure = [&](const TreeEntry& entry, const std::error_code& ec) {
        std::lock_guard lock(mutex);
        failed.insert(entry.relative);
        if (result.error == 0) result.error = ec.value();
    };

    // The files whose copy was checked, when they are still the file that was copied (a link to
    // a file is removed as a link: what it points to stays).
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < plan.entries.size(); ++i)
        if (plan.entries[i].kind == TreeEntry::file && plan.entries[i].owned &&
            copy.files[i].state == FileCopy::copied)
            files.push_back(i);
    run_parallel(files.size(), current_file_ops().remove ? 1 : kDeleteThreads, [&](std::size_t k) {
        const TreeEntry& entry = plan.entries[files[k]];
        const fs::path path = joined(plan.root, entry.relative);
        if (stamp_at(path) != copy.files[files[k]].source) return true;  // changed or gone since
        std::error_code ec;
        remove_one(path, false, ec);
        if (ec && ec.value() != ENOENT) note_failure(entry, ec);
        return true;
    });

    // Then the links it went through and the folders, each after what it holds.
    for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
        const TreeEntry& entry = *it;
        if (!entry.owned || entry.relative.empty()) continue;
        const bool link = entry.link && (entry.kind == TreeEntry::folder || entry.kind == TreeEntry::loop);
        if (!link && entry.kind != TreeEntry::folder) continue;
        const fs::path path = joined(plan.root, entry.relative);
        std::error_code ec;
        remove_one(path, !link, ec);
        // A folder that is not empty holds what stays; it is listed below.
        if (ec && ec.value() != ENOENT && ec.value() != ENOTEMPTY && ec.value() != EEXIST)
            note_failure(entry, ec);
    }
    std::error_code ec;
    remove_one(plan.root, true, ec);
    result.root_removed = !ec || ec.value() == ENOENT;
    if (ec && ec.value() != ENOENT && ec.value() != ENOTEMPTY && ec.value() != EEXIST && result.error == 0)
        result.error = ec.value();
    if (result.root_removed) return result;

    // What is left and was not a failed removal: files that came, or changed, after they were
    // counted.
    walk_tree(plan.root, /*follow_links=*/false, [&](const TreeEntry& entry) {
        if (!entry.owned || entry.relative.empty()) return;
        if (entry.kind == TreeEntry::folder && !entry.link) return;
        if (entry.kind == TreeEntry::unlistable) return;
        if (failed.contains(entry.relative)) return;
        result.kept.push_back(entry.relative);
    });
    std::sort(result.kept.begin(), result.kept.end());
    return result;
}

}  // namespace ori::storage_detail
