#pragma once
// The private channel between the program and its GStreamer element in the web process: the
// element sends an asset URL over a Unix-domain socket of the program and gets back either a
// refusal or a read-only descriptor of the file (SCM_RIGHTS), or asks which window its video
// goes to. Plain POSIX, no GLib, so both sides can use it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ori::shell::fdchan {

// The variable that names the program's socket in the web process's environment.
inline constexpr const char* kSocketEnv = "ORISELLE_ASSET_SOCKET";
inline constexpr std::size_t kMaxUrlSize = 16 * 1024;

// Where a Unix socket is: a path, or a name in the abstract namespace written with a leading
// '@' (no file; only the peer's credentials say who is behind it). A path too long for
// sun_path is reached through a descriptor of its folder ("/proc/self/fd/<n>/<name>"), which
// the address holds open while it lives.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path);
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool valid() const { return length_ != 0; }  // else errno says why
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t length() const { return length_; }
    bool abstract() const { return abstract_; }
    // The folder that holds the socket file and the file's name in it (AT_FDCWD and the whole
    // path when the path is short).
    int dir_fd() const { return dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD; }
    const std::string& name_in_dir() const { return name_; }

private:
    sockaddr_un addr_{};
    socklen_t length_ = 0;
    bool abstract_ = false;
    int dir_fd_ = -1;
    std::string name_;
};

// A connected stream socket, or -1 (errno set).
int connect_unix(const std::string& path);
// True when the peer of a connected Unix socket runs as our own user.
bool peer_is_same_user(int socket_fd);
// Length-prefixed frames (32-bit little-endian length, then the bytes).
bool send_frame(int socket_fd, std::string_view bytes);
bool recv_frame(int socket_fd, std::string& bytes, std::size_t max_size);
// One status byte (1 = granted) and, when granted, a descriptor in the same message.
bool send_reply(int socket_fd, bool granted, int fd);
// The received descriptor (granted), or -1 for a refusal or a broken channel.
int recv_reply(int socket_fd);
// The whole client side: asks the program at `socket_path` for `url`. -1 when refused.
int request_asset_fd(const std::string& socket_path, std::string_view url);

// The other request on the same socket: which X window shows the page of the asking web process
// (the program knows its web processes by the peer's credentials). The answer is one frame with
// the window's id in decimal, "0" for none.
inline constexpr std::string_view kVideoWindowRequest = "video-window";
// The client side of it: 0 when the program knows no window for this process.
std::uint32_t request_video_window(const std::string& socket_path);
// The process on the other end of a connected Unix socket, or -1.
int peer_process(int socket_fd);

}  // namespace ori::shell::fdchan
