/*
 * Binds the Unix socket of the descriptor channel and answers each request on it. listen_unix
 * binds with mode 0600. On EADDRINUSE it probes the path once: a live server makes it fail, while
 * a leftover socket file is removed and the bind retried a single time. AssetServer::start keeps
 * the path so stop can unlink it, and passes each framed request to handle. handle answers a
 * video-window query with the window id as text, or an asset URL with a descriptor or a refusal.
 */
#include "platform/shell/gtk/asset_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/shell/gtk/gst/fd_channel.h"
#include "src/common/os_error.h"

namespace ori::shell::gtk {

Result<int> listen_unix(const std::filesystem::path& path) {
    const std::string text = path.string();
    fdchan::SocketAddress address(text);
    if (!address.valid()) return fail(fmt::format("套接字地址 {} 无效: {}", text, os_error_text(errno)));
    const int dir = address.dir_fd();
    const char* name = address.name_in_dir().c_str();
    // There are at most two binds: the first, and one more after a stale socket file was removed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(fmt::format("创建套接字失败: {}", os_error_text(errno)));
        // Only the owner may connect to a socket file, whatever the folder's mode. An abstract
        // name has no file: the servers check every peer's credentials instead.
        ::fchmod(fd, 0600);
        if (::bind(fd, address.get(), address.length()) == 0) {
            if (!address.abstract()) ::fchmodat(dir, name, 0600, 0);
            if (::listen(fd, 16) != 0) {
                int err = errno;
                ::close(fd);
                return fail(fmt::format("监听套接字失败: {}", os_error_text(err)));
            }
            return fd;
        }
        int err = errno;
        ::close(fd);
        // Only EADDRINUSE on the first try leads to the stale-file check; any other error, or a
        // second EADDRINUSE, fails.
        if (err != EADDRINUSE || attempt > 0) return fail(fmt::format("绑定套接字失败: {}", os_error_text(err)));
        if (address.abstract()) return fail(fmt::format("套接字 {} 已被占用", text));
        // Someone answering means a live owner; otherwise the file is left from a crash.
        int probe = fdchan::connect_unix(text);
        if (probe >= 0) {
            ::close(probe);
            return fail(fmt::format("套接字 {} 已被占用", text));
        }
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW means only a socket file itself is removed, never a regular file or
        // whatever a link points at.
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) ::unlinkat(dir, name, 0);
        else return fail(fmt::format("套接字路径 {} 被其他文件占用", text));
    }
    return fail("绑定套接字失败");
}

void unlink_socket(const std::filesystem::path& path) {
    fdchan::SocketAddress address(path.string());
    if (address.valid() && !address.abstract()) ::unlinkat(address.dir_fd(), address.name_in_dir().c_str(), 0);
}

AssetServer::AssetServer(AssetAllowed allowed, VideoWindowOf video_window, FrameServerOptions options)
    : allowed_(std::move(allowed)), video_window_(std::move(video_window)), options_(options) {
    // Request frames are capped at the URL size limit, whatever options the caller passed.
    options_.max_frame = fdchan::kMaxUrlSize;
}

AssetServer::~AssetServer() { stop(); }

Status AssetServer::start(const std::filesystem::path& socket_path) {
    auto fd = listen_unix(socket_path);
    if (!fd) return std::unexpected(fd.error());
    path_ = socket_path;
    return server_.start(*fd, options_, [this](int connection, std::string url) { handle(connection, url); });
}

void AssetServer::stop() {
    if (!server_.running()) return;
    server_.stop();
    unlink_socket(path_);
}

void AssetServer::handle(int connection, const std::string& url) {
    if (url == fdchan::kVideoWindowRequest) {
        const int pid = fdchan::peer_process(connection);
        // The peer's pid comes from the connection itself. A pid of 0 or less, or no lookup
        // function, answers window 0.
        const std::uint32_t window = pid > 0 && video_window_ ? video_window_(static_cast<pid_t>(pid)) : 0;
        fdchan::send_frame(connection, std::to_string(window));
        return;
    }
    auto fd = open_asset_checked(allowed_, url);
    if (!fd) {
        fdchan::send_reply(connection, false, -1);
        return;
    }
    fdchan::send_reply(connection, true, *fd);
    ::close(*fd);
}

}  // namespace ori::shell::gtk
