/*
 * Runs one poll loop on its own thread that accepts peers of the same user, collects each peer's
 * length-prefixed request and passes the complete body to the respond callback. start takes over
 * the listening descriptor and creates a wake pipe. stop writes a byte into that pipe so poll
 * returns and the loop ends, then joins the thread and closes both. Connections live only in the
 * loop's local list, each with a deadline counted from accept. A connection is closed after its
 * one answer, on a read error, on an oversized frame, or when its deadline expires.
 */
#include "platform/shell/gtk/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/gtk/gst/fd_channel.h"
#include "src/common/os_error.h"

namespace ori::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted peer: its descriptor, the time by which its whole request must arrive, and the
// bytes received so far.
struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string bytes;
};

// Has sent nothing, not even bytes that arrived since the last read.
bool idle(const Connection& c) {
    // FIONREAD gives the count of unread bytes waiting on the socket. A failed ioctl counts as not
    // idle.
    int pending = 0;
    return c.bytes.empty() && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0;
}

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

FrameServer::~FrameServer() { stop(); }

Status FrameServer::start(int listen_fd, FrameServerOptions options, Respond respond) {
    if (thread_.joinable()) return fail("服务已在运行");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(listen_fd);
        return fail(fmt::format("创建管道失败: {}", os_error_text(err)));
    }
    // Non-blocking, so the accept loop ends with an error instead of blocking once the queue is
    // empty.
    set_blocking(listen_fd, false);
    listen_fd_ = listen_fd;
    options_ = options;
    // A cap of zero is raised to one.
    options_.max_connections = std::max<std::size_t>(1, options_.max_connections);
    respond_ = std::move(respond);
    thread_ = std::thread([this] { loop(); });
    return {};
}

void FrameServer::stop() {
    if (!thread_.joinable()) return;
    char byte = 0;
    // The wake byte makes poll report the pipe as readable. The loop then exits and closes its
    // open connections before join returns.
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
}

void FrameServer::loop() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        int timeout = -1;
        for (const auto& c : open) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
            // Adding 1 rounds up, so poll does not wake a fraction early and find the deadline not
            // quite reached. A deadline 5000 ms away gives 5001; an expired one gives 0, so poll
            // returns at once.
            left = std::max<long long>(0, left + 1);
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        // At the cap a new peer still gets in when one that has sent nothing can make room.
        bool accepting = open.size() < options_.max_connections ||
                         std::any_of(open.begin(), open.end(), idle);
        // Slot 0 is the wake pipe and slot 1 is the listener; when not accepting, the listener
        // asks for no events and new peers stay queued. Slots from 2 on follow the order of open.
        fds.assign({{wake_[0], POLLIN, 0}, {listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0}});
        for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
        // Any poll failure other than a signal ends the loop.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;

        now = Clock::now();
        // Reads first (so `open` still lines up with `fds`), then time-outs, then new peers.
        std::vector<Connection> still;
        for (std::size_t i = 0; i < open.size(); ++i) {
            Connection& c = open[i];
            bool keep = true;
            if (fds[i + 2].revents) {
                char buffer[4096];
                // One read of up to 4096 bytes per wake, so larger requests arrive over several
                // rounds.
                ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) c.bytes.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) keep = false;
                if (keep && c.bytes.size() >= 4) {
                    const auto* h = reinterpret_cast<const unsigned char*>(c.bytes.data());
                    // The length prefix is 4 bytes, little-endian: bytes 10 00 00 00 give 16, so
                    // the frame is complete once 20 bytes have arrived.
                    std::size_t size = h[0] | (h[1] << 8) | (h[2] << 16) | (std::size_t(h[3]) << 24);
                    // A declared length above max_frame drops the peer without waiting for the
                    // body.
                    if (size > options_.max_frame) {
                        keep = false;
                    } else if (c.bytes.size() >= 4 + size) {
                        // The answer is a few bytes; a short send time-out bounds even that.
                        set_blocking(c.fd, true);
                        timeval limit{1, 0};
                        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                        // Only the body is passed on, and any bytes after the frame are ignored.
                        // The connection is closed once respond returns.
                        respond_(c.fd, c.bytes.substr(4, size));
                        keep = false;
                    }
                }
            }
            // The deadline applies even to a peer that has just sent bytes.
            if (keep && now >= c.deadline) keep = false;
            if (keep) still.push_back(std::move(c));
            else ::close(c.fd);
        }
        open = std::move(still);

        // revents is not refreshed inside the loop, so accepting continues until accept fails (the
        // queue is empty) or the cap is reached with no idle peer.
        while (fds[1].revents & POLLIN) {
            // `open` is in accept order: the first that has sent nothing is the oldest idle one.
            auto oldest_idle = std::find_if(open.begin(), open.end(), idle);
            if (open.size() >= options_.max_connections && oldest_idle == open.end()) break;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            // A peer of another user is closed and takes no slot.
            if (!fdchan::peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            // At the cap, oldest_idle is known to exist here, because the check above would
            // otherwise have stopped the loop; that peer is evicted to make room.
            if (open.size() >= options_.max_connections) {
                ::close(oldest_idle->fd);
                open.erase(oldest_idle);
            }
            open.push_back({fd, Clock::now() + options_.deadline, {}});
        }
    }
    for (auto& c : open) ::close(c.fd);
}

}  // namespace ori::shell::gtk
