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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return fail(fmt::format("套接字路径过长: {}", text));
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(fmt::format("创建套接字失败: {}", os_error_text(errno)));
        // Only the owner may connect, whatever the folder's mode.
        ::fchmod(fd, 0600);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ::chmod(text.c_str(), 0600);
            if (::listen(fd, 16) != 0) {
                int err = errno;
                ::close(fd);
                return fail(fmt::format("监听套接字失败: {}", os_error_text(err)));
            }
            return fd;
        }
        int err = errno;
        ::close(fd);
        if (err != EADDRINUSE || attempt > 0) return fail(fmt::format("绑定套接字失败: {}", os_error_text(err)));
        // Someone answering means a live owner; otherwise the file is left from a crash.
        int probe = fdchan::connect_unix(text);
        if (probe >= 0) {
            ::close(probe);
            return fail(fmt::format("套接字 {} 已被占用", text));
        }
        struct stat st{};
        if (::lstat(text.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(text.c_str());
        else return fail(fmt::format("套接字路径 {} 被其他文件占用", text));
    }
    return fail("绑定套接字失败");
}

AssetServer::AssetServer(AssetAllowed allowed, FrameServerOptions options)
    : allowed_(std::move(allowed)), options_(options) {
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
    ::unlink(path_.c_str());
}

void AssetServer::handle(int connection, const std::string& url) {
    auto fd = open_asset_checked(allowed_, url);
    if (!fd) {
        fdchan::send_reply(connection, false, -1);
        return;
    }
    fdchan::send_reply(connection, true, *fd);
    ::close(*fd);
}

}  // namespace ori::shell::gtk
