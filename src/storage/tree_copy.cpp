// Copying and deleting a migration's trees: a plan from one walk, the files copied a few at a time
// in the kernel (copy_file_range), and the sizes of the copies kept for the verification.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/common/os_error.h"
#include "src/gallery/gallery.h"
#include "src/storage/tree_copy.h"

namespace ori::storage_detail {
namespace fs = std::filesystem;

namespace {

// Files copied at the same time. One copy does not keep a fast disk busy (the kernel copies a file
// in chunks, one after another); more than a few only make the disks seek.
constexpr unsigned kCopyThreads = 4;
constexpr unsigned kDeleteThreads = 4;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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

// Copies the regular file `from` over `to` (created or emptied), with its permission bits and
// times. The size of the copy, or errno (kNotRegularFile).
std::expected<std::uint64_t, int> copy_regular_file(const fs::path& from, const fs::path& to) {
    const Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (in.fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, st.st_mode & 07777)};
    if (out.fd < 0) return std::unexpected(errno);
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
            if (const int err = read_write_copy(in.fd, out.fd); err != 0) return std::unexpected(err);
            break;
        }
        return std::unexpected(errno);
    }
    // The gallery sorts by the time of last change: a moved file keeps its place.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.fd, times);
    (void)::fchmod(out.fd, st.st_mode & 07777);
    struct stat copied {};
    if (::fstat(out.fd, &copied) != 0) return std::unexpected(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);  // a late write error
    return static_cast<std::uint64_t>(copied.st_size);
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

}  // namespace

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
                 std::uint64_t& copied_bytes) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
        return fail(fmt::format("创建目录 {} 失败: {}", path_to_lossy_string(destination), copy_error_text(ec.value())));
    // Folders first, in walk order, and whatever cannot be copied ends the copy before any file.
    std::vector<const TreeEntry*> files;
    for (const TreeEntry& entry : plan.entries) {
        const fs::path from = joined(plan.root, entry.relative);
        const fs::path to = joined(destination, entry.relative);
        switch (entry.kind) {
            case TreeEntry::folder:
                if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
                    return fail(fmt::format("创建目录 {} 失败: {}", path_to_lossy_string(to), copy_error_text(errno)));
                break;
            case TreeEntry::unlistable:
                return fail(fmt::format("读取目录 {} 失败: {}", path_to_lossy_string(from), os_error_text(entry.error)));
            case TreeEntry::other:
                return fail(fmt::format("复制 {} 失败: {}", path_to_lossy_string(from),
                                        copy_error_text(entry.error ? entry.error : kNotRegularFile)));
            case TreeEntry::file:
                files.push_back(&entry);
                break;
        }
    }

    const auto hook = current_file_ops().copy_file;
    std::mutex mutex;
    std::string error;
    std::uint64_t sizes = 0;
    run_parallel(files.size(), hook ? 1 : kCopyThreads, [&](std::size_t i) {
        const TreeEntry& entry = *files[i];
        const fs::path from = joined(plan.root, entry.relative);
        const fs::path to = joined(destination, entry.relative);
        std::expected<std::uint64_t, int> size = std::unexpected(0);
        if (hook) {
            std::error_code hook_ec;
            hook(from, to, hook_ec);
            std::error_code size_ec;
            if (hook_ec)
                size = std::unexpected(hook_ec.value());
            else
                size = static_cast<std::uint64_t>(fs::file_size(to, size_ec));
            if (!hook_ec && size_ec) size = 0;  // a copy that cannot be measured fails the verification
        } else {
            size = copy_regular_file(from, to);
        }
        std::lock_guard lock(mutex);
        if (!size) {
            if (error.empty())
                error = fmt::format("复制 {} 失败: {}", path_to_lossy_string(from), copy_error_text(size.error()));
            return false;
        }
        sizes += *size;
        copied(entry.size);
        return true;
    });
    if (!error.empty()) return fail(error);
    copied_bytes = sizes;
    return {};
}

void delete_tree(const TreePlan& plan, std::error_code& ec) {
    if (!current_file_ops().remove_all) {
        // The files the plan found in the tree itself (not behind a link) go first, a few at a
        // time; the removal of the rest then meets folders that are empty or nearly so.
        std::vector<const TreeEntry*> files;
        for (const TreeEntry& entry : plan.entries)
            if (entry.kind == TreeEntry::file && entry.owned) files.push_back(&entry);
        run_parallel(files.size(), kDeleteThreads, [&](std::size_t i) {
            (void)::unlink(joined(plan.root, files[i]->relative).c_str());
            return true;
        });
    }
    remove_tree(plan.root, ec);
}

}  // namespace ori::storage_detail
