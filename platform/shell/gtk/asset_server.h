#pragma once
// The program's side of the descriptor channel for our GStreamer element: a Unix socket in the
// private runtime folder; each connection from our own user sends one asset URL and gets the
// file's read-only descriptor when the asset scope allows it, else a bare refusal; or it asks
// which window shows its web process's video and gets that window's X id (0 for none).
// Connections are served side by side, so a stuck one holds up no video.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/shell/gtk/asset_access.h"
#include "platform/shell/gtk/socket_server.h"
#include "src/common/result.h"

namespace ori::shell::gtk {

// The X window whose page the web process `pid` shows video in, 0 for none.
using VideoWindowOf = std::function<std::uint32_t(pid_t pid)>;

class AssetServer {
public:
    explicit AssetServer(AssetAllowed allowed, VideoWindowOf video_window = {}, FrameServerOptions options = {});
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // Listens on `socket_path` (a stale socket file there is replaced).
    Status start(const std::filesystem::path& socket_path);
    void stop();
    const std::filesystem::path& socket_path() const { return path_; }

private:
    void handle(int connection, const std::string& url);

    AssetAllowed allowed_;
    VideoWindowOf video_window_;
    FrameServerOptions options_;
    std::filesystem::path path_;
    FrameServer server_;
};

// Binds and listens on a Unix stream socket at `path` with mode 0600, replacing a stale socket
// file (one nobody answers on). Fails when a live server owns the path. `path` may be longer
// than a socket address holds, or an abstract name ("@name"); see fdchan::SocketAddress.
Result<int> listen_unix(const std::filesystem::path& path);
// Removes the socket file at `path` (nothing for an abstract name).
void unlink_socket(const std::filesystem::path& path);

}  // namespace ori::shell::gtk
