#include "src/common/small_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace ori {
namespace fs = std::filesystem;

namespace {

// Closes on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string random_letters(std::size_t count) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32];
    std::string out;
    if (count > sizeof bytes) count = sizeof bytes;
    if (::getrandom(bytes, count, 0) != static_cast<ssize_t>(count)) {
        // No entropy source: fall back to something that differs between processes and calls.
        static std::atomic<unsigned> counter{0};
        unsigned long long mix = static_cast<unsigned long long>(::getpid()) * 1000003u +
                                 static_cast<unsigned long long>(counter.fetch_add(1)) * 7919u +
                                 static_cast<unsigned long long>(
                                     std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < count; ++i, mix = mix * 6364136223846793005ull + 1442695040888963407ull)
            bytes[i] = static_cast<unsigned char>(mix >> 33);
    }
    for (std::size_t i = 0; i < count; ++i) out.push_back(alphabet[bytes[i] % (sizeof alphabet - 1)]);
    return out;
}

}  // namespace

std::expected<std::string, SmallFileError> read_small_file(const fs::path& path, std::size_t max_bytes, int dir,
                                                           Links links) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one. It has no effect on the
    // regular files that are read below.
    const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
    const Fd file{::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow)};
    if (file.fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(SmallFileError{SmallFileError::missing, err});
        // ENXIO: a socket; ELOOP: a link that was not to be followed.
        if (err == ENXIO || (nofollow && err == ELOOP))
            return std::unexpected(SmallFileError{SmallFileError::not_regular, err});
        return std::unexpected(SmallFileError{SmallFileError::unreadable, err});
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(SmallFileError{SmallFileError::unreadable, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{SmallFileError::not_regular, 0});
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(SmallFileError{SmallFileError::too_large, 0});
    // One byte more than fstat gave, so that the read that finds the end needs no second buffer
    // and a file that grows meanwhile is still seen.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (text.size() > max_bytes) return std::unexpected(SmallFileError{SmallFileError::too_large, 0});
            text.resize(std::min(max_bytes + 1, text.size() + 65536));
        }
        const ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SmallFileError{SmallFileError::unreadable, errno});
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

std::expected<std::string, SmallFileError> read_listed_small_file(int dir, const char* name, std::size_t max_bytes) {
    const Fd file{::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
    if (file.fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(SmallFileError{SmallFileError::missing, err});
        if (err == ELOOP || err == ENXIO) return std::unexpected(SmallFileError{SmallFileError::not_regular, err});
        return std::unexpected(SmallFileError{SmallFileError::unreadable, err});
    }
    // A read of a regular file ends short only at its end, so one read of one byte more than the
    // cap tells a whole file from a larger one. The buffer is kept for the thread's next file.
    thread_local std::vector<char> buffer;
    if (buffer.size() < max_bytes + 1) buffer.resize(max_bytes + 1);
    ssize_t n;
    do {
        n = ::read(file.fd, buffer.data(), max_bytes + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int err = errno;
        if (err == EISDIR || err == EAGAIN) return std::unexpected(SmallFileError{SmallFileError::not_regular, err});
        return std::unexpected(SmallFileError{SmallFileError::unreadable, err});
    }
    if (static_cast<std::size_t>(n) > max_bytes) return std::unexpected(SmallFileError{SmallFileError::too_large, 0});
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::expected<std::pair<int, fs::path>, int> create_unique_file(const fs::path& folder, std::string_view prefix,
                                                                std::string_view suffix, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        name += random_letters(10);
        name += suffix;
        fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) return std::pair<int, fs::path>{fd, std::move(path)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void sync_folder(const fs::path& folder) {
    const Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) (void)::fsync(dir.fd);
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, std::string_view text, mode_t mode,
                                               const std::function<int()>& before_rename) {
    const fs::path folder = path.parent_path();
    auto made = create_unique_file(folder, path.filename().native() + ".tmp-", "", mode);
    if (!made) return std::unexpected(ReplaceError{false, made.error()});
    const auto& [fd, temp] = *made;
    int err = write_all(fd, text);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(ReplaceError{false, err});
    }
    if (before_rename) err = before_rename();
    if (err != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (err == 0) err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(ReplaceError{true, err});
    }
    sync_folder(folder);
    return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

namespace {

// Byte 0 of the lock file is the turnstile, byte 1 the lock itself (open-file-description locks:
// one per open of the file, released when it is closed).
enum class LockByte : off_t { turnstile = 0, writer = 1 };

int set_byte_lock(int fd, LockByte byte, bool take) {
    struct flock range {};
    range.l_type = take ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(byte);
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

}  // namespace

std::expected<FileLock, int> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds wait) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return FileLock();
    FileLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileLock();
    // File locks are not handed over in order: a program that saves again right after its own
    // save would take the lock back before a waiter notices it free, again and again. So a writer
    // first passes a turnstile and holds it until it has the lock. A writer that just let go finds
    // the turnstile held by the waiter and must wait its turn.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (LockByte byte : {LockByte::turnstile, LockByte::writer}) {
        for (;;) {
            const int err = set_byte_lock(fd, byte, true);
            if (err == 0) break;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EACCES) return FileLock();  // no locks on this file system
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(EWOULDBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    set_byte_lock(fd, LockByte::turnstile, false);
    return lock;
}

}  // namespace ori
