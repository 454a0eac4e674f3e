/*
 * Implements both ends of a one-request-per-connection Unix socket protocol. A client connects by
 * path or by abstract name, checks that the peer runs as the same user, and sends one
 * length-prefixed frame. The reply is either a status byte that can carry a descriptor, or a short
 * frame. SocketAddress builds the sockaddr_un that connect_unix uses, and send_frame/recv_frame
 * and send_reply/recv_reply are paired halves, so what one side sends must match what the other
 * reads. Each request opens a fresh connection with ten-second timeouts and closes it after one
 * exchange.
 */
#include "platform/shell/gtk/gst/fd_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ori::shell::fdchan {

namespace {

// Loops until every byte is out, since send may write fewer than asked. MSG_NOSIGNAL turns a
// closed peer into a false return instead of SIGPIPE, and a return of 0 also fails so the loop
// cannot spin.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes or fails; recv returning 0 means the peer closed before the whole block
// came.
bool read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// On any failure length_ stays 0, so valid() is false and errno says why. Example: "@ori" gives
// sun_path a NUL then "ori", and length_ is offsetof(sun_path) + 4, with no terminating NUL
// because the length bounds the name.
SocketAddress::SocketAddress(const std::string& path) {
    addr_.sun_family = AF_UNIX;
    const std::size_t room = sizeof addr_.sun_path;
    if (!path.empty() && path.front() == '@') {
        // The abstract namespace: a leading NUL, then the name; the length ends it.
        if (path.size() > room) {
            // The '@' becomes the leading NUL, so the whole string, '@' included, may fill
            // sun_path exactly; one more byte is too many.
            errno = ENAMETOOLONG;
            return;
        }
        abstract_ = true;
        // sun_path was zeroed by the member initializer, so its first byte is already the NUL.
        std::memcpy(addr_.sun_path + 1, path.data() + 1, path.size() - 1);
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        return;
    }
    // An embedded NUL would cut the path short inside sun_path, so it is refused like an empty
    // path.
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return;
    }
    std::string reach = path;
    name_ = path;
    // A filesystem path needs room for its terminating NUL, hence >=. Example: a 200-character
    // path is split at its last '/', the folder is opened with O_PATH, and the socket is reached
    // as "/proc/self/fd/7/<name>" when that fits.
    if (path.size() >= room) {
        std::size_t slash = path.find_last_of('/');
        // No slash, or a trailing one, leaves no folder and name to split into.
        if (slash == std::string::npos || slash + 1 == path.size()) {
            errno = ENAMETOOLONG;
            return;
        }
        // A socket directly under the root keeps "/" as its folder rather than an empty string.
        std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        name_ = path.substr(slash + 1);
        dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // open has set errno and length_ is still 0; the destructor skips dir_fd_ because it is
        // negative.
        if (dir_fd_ < 0) return;
        reach = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + name_;
        // The name alone may still be too long even behind the short /proc prefix.
        if (reach.size() >= room) {
            errno = ENAMETOOLONG;
            return;
        }
    }
    // Copies the terminating NUL too, and length_ counts it.
    std::memcpy(addr_.sun_path, reach.c_str(), reach.size() + 1);
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + reach.size() + 1);
}

SocketAddress::~SocketAddress() {
    if (dir_fd_ >= 0) {
        // connect_unix returns after this destructor runs, so errno from a failed step is kept
        // across the close.
        int saved = errno;
        ::close(dir_fd_);
        errno = saved;
    }
}

// Returns -1 with errno from whichever step failed. The SocketAddress lives until return, so a
// /proc/self/fd route stays open during connect.
int connect_unix(const std::string& path) {
    SocketAddress address(path);
    if (!address.valid()) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address.get(), address.length()) != 0) {
        // close may overwrite errno, so the connect error is saved for the caller.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// SO_PEERCRED reports the peer's credentials from when it connected; a failed or short query
// returns false.
bool peer_is_same_user(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::getuid();
}

// Returns the peer's pid, or -1 when the query fails or reports pid 0.
int peer_process(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
    return cred.pid > 0 ? cred.pid : -1;
}

// Example: a 5-byte URL sends 05 00 00 00 and then the five bytes. Sizes beyond 32 bits cannot be
// encoded and are refused.
bool send_frame(int socket_fd, std::string_view bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return false;
    std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    return write_all(socket_fd, header, 4) && write_all(socket_fd, bytes.data(), bytes.size());
}

bool recv_frame(int socket_fd, std::string& bytes, std::size_t max_size) {
    unsigned char header[4];
    if (!read_all(socket_fd, header, 4)) return false;
    // The top byte is widened to 32 bits before its shift so the result stays unsigned.
    std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    // max_size bounds the allocation before any body byte is read.
    if (n > max_size) return false;
    bytes.resize(n);
    return n == 0 || read_all(socket_fd, bytes.data(), n);
}

// The status byte is the only payload, so the descriptor always rides on at least one data byte; a
// refusal carries no control data.
bool send_reply(int socket_fd, bool granted, int fd) {
    unsigned char status = granted ? 1 : 0;
    iovec iov{&status, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (granted) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    // Success means exactly the one status byte went out; the descriptor travels with it or not at
    // all.
    for (;;) {
        ssize_t n = ::sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// Room for four descriptors means extra ones from the peer arrive rather than truncate the
// message. Only the first is kept and the rest are closed. MSG_CMSG_CLOEXEC marks each one
// close-on-exec on arrival.
int recv_reply(int socket_fd) {
    unsigned char status = 0;
    iovec iov{&status, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int received = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (received < 0) received = fd;
            else ::close(fd);
        }
    }
    // Anything but one granted status byte with complete control data is a refusal, and any
    // descriptor that came with it is closed.
    if (n != 1 || status != 1 || (msg.msg_flags & MSG_CTRUNC)) {
        if (received >= 0) ::close(received);
        return -1;
    }
    return received;
}

namespace {

// The ten-second timeouts bound each send and recv, so a stalled program makes the request fail
// instead of blocking. A failure to set them is not checked.
int connect_with_timeout(const std::string& socket_path) {
    int sock = connect_unix(socket_path);
    if (sock < 0) return -1;
    timeval timeout{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return sock;
}

}  // namespace

// Refuses before connecting when no socket is named or the URL is longer than kMaxUrlSize. The URL
// is sent only after the peer proves to be the same user, and the socket is closed on every path.
int request_asset_fd(const std::string& socket_path, std::string_view url) {
    if (socket_path.empty() || url.size() > kMaxUrlSize) return -1;
    int sock = connect_with_timeout(socket_path);
    if (sock < 0) return -1;
    int fd = -1;
    if (peer_is_same_user(sock) && send_frame(sock, url)) fd = recv_reply(sock);
    ::close(sock);
    return fd;
}

std::uint32_t request_video_window(const std::string& socket_path) {
    if (socket_path.empty()) return 0;
    int sock = connect_with_timeout(socket_path);
    if (sock < 0) return 0;
    std::string answer;
    std::uint32_t window = 0;
    // The answer is capped at 16 bytes, enough for any 32-bit decimal id.
    if (peer_is_same_user(sock) && send_frame(sock, kVideoWindowRequest) && recv_frame(sock, answer, 16)) {
        char* end = nullptr;
        unsigned long value = std::strtoul(answer.c_str(), &end, 10);
        // Only a non-empty answer that strtoul reads to its end and that fits 32 bits is taken.
        // Example: "4194305" gives 4194305, while "12x" leaves 0.
        if (!answer.empty() && end && *end == '\0' && value <= 0xFFFFFFFFul) window = static_cast<std::uint32_t>(value);
    }
    ::close(sock);
    return window;
}

}  // namespace ori::shell::fdchan
