/*
 * Settles which start of the program is the primary one, using a Unix socket, and carries a later
 * start's command line over to it. acquire tries to connect first: a listener of the same user
 * makes this start secondary, and it then calls hand_over to send one JSON frame and wait for a
 * one-byte acknowledgement. Otherwise this start binds the socket and becomes primary. serve gives
 * the listening descriptor to a FrameServer, which decodes each frame and calls the stored
 * callback on its thread. stop removes the socket file only when this process was the one
 * listening.
 */
#include "platform/shell/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell/gtk/asset_server.h"
#include "platform/shell/gtk/gst/fd_channel.h"
#include "src/common/os_error.h"

namespace ori::shell::gtk {

namespace {
// One MiB. The constructor writes it into max_frame whatever the passed options said, so arguments
// up to that size fit in one frame.
constexpr std::size_t kMaxMessage = 1024 * 1024;
}

std::string encode_instance_message(const InstanceMessage& message) {
    nlohmann::json j = {{"args", message.args}, {"cwd", message.working_dir}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<InstanceMessage> decode_instance_message(const std::string& text) {
    // Parses without exceptions, so bad syntax yields a discarded value. Keys other than args and
    // cwd are ignored.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j.contains("cwd") || !j["args"].is_array() ||
        !j["cwd"].is_string())
        return fail("第二实例消息格式无效");
    InstanceMessage message;
    for (const auto& arg : j["args"]) {
        if (!arg.is_string()) return fail("第二实例消息格式无效");
        message.args.push_back(arg.get<std::string>());
    }
    message.working_dir = j["cwd"].get<std::string>();
    return message;
}

SingleInstance::SingleInstance(FrameServerOptions options) : options_(options) { options_.max_frame = kMaxMessage; }

SingleInstance::~SingleInstance() { stop(); }

Result<SingleInstance::Role> SingleInstance::acquire(const std::filesystem::path& socket_path) {
    path_ = socket_path;
    // Up to three rounds of connect-then-bind, 50 ms apart.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = fdchan::connect_unix(socket_path.string());
        if (fd >= 0) {
            // A socket owned by another user is refused outright; it is neither used nor bound
            // over.
            if (!fdchan::peer_is_same_user(fd)) {
                ::close(fd);
                return fail("单实例套接字属于其他用户");
            }
            peer_fd_ = fd;
            return Role::Secondary;
        }
        auto listening = listen_unix(socket_path);
        if (listening) {
            listen_fd_ = *listening;
            return Role::Primary;
        }
        // Lost a race against another start that is binding right now: look again shortly.
        ::usleep(50 * 1000);
    }
    return fail("无法建立单实例套接字");
}

Status SingleInstance::hand_over(const InstanceMessage& message) {
    if (peer_fd_ < 0) return fail("没有正在运行的实例");
    // Both directions time out after 5 seconds, so a primary that hangs cannot hold this start
    // forever.
    timeval timeout{5, 0};
    ::setsockopt(peer_fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(peer_fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!fdchan::send_frame(peer_fd_, encode_instance_message(message)))
        return fail(fmt::format("发送到正在运行的实例失败: {}", os_error_text(errno)));
    char ack = 0;
    ssize_t n;
    // Retries when a signal interrupts the wait.
    do n = ::recv(peer_fd_, &ack, 1, 0);
    while (n < 0 && errno == EINTR);
    ::close(peer_fd_);
    peer_fd_ = -1;
    // n is 0 when the primary closed without acknowledging and -1 on timeout or error. The
    // descriptor is already closed in every case.
    if (n != 1) return fail("正在运行的实例没有确认");
    return {};
}

void SingleInstance::serve(Callback callback) {
    if (listen_fd_ < 0 || server_.running()) return;
    // Stored before the server thread starts, because that thread may call it at once.
    callback_ = std::move(callback);
    // The server owns the descriptor from here on and closes it at stop.
    int fd = listen_fd_;
    auto started = server_.start(fd, options_, [this](int connection, std::string text) {
        if (auto message = decode_instance_message(text)) {
            char ack = 1;
            // The acknowledgement goes out before the callback runs, so the secondary can end
            // without waiting for it. A frame that does not decode gets no acknowledgement, and
            // its sender reports failure.
            [[maybe_unused]] auto n = ::send(connection, &ack, 1, MSG_NOSIGNAL);
            if (callback_) callback_(std::move(*message));
        }
    });
    // Ownership has passed even when start failed, because start closes the descriptor itself when
    // it cannot make its pipe.
    listen_fd_ = -1;
    if (!started) unlink_socket(path_);  // nobody will answer there
}

void SingleInstance::stop() {
    bool listening = server_.running() || listen_fd_ >= 0;
    server_.stop();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // listening was read before stopping, so a secondary never removes the primary's socket file.
    if (listening && !path_.empty()) unlink_socket(path_);
    if (peer_fd_ >= 0) {
        ::close(peer_fd_);
        peer_fd_ = -1;
    }
}

InstanceMessage current_instance_message() {
    InstanceMessage message;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // Arguments are NUL-separated: "a\0b\0" gives a and b. The trailing NUL adds no empty
    // argument, but empty arguments in the middle are kept.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        message.args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    // The error_code overload returns an empty path on failure, so working_dir is then empty.
    message.working_dir = std::filesystem::current_path(ec).string();
    return message;
}

}  // namespace ori::shell::gtk
