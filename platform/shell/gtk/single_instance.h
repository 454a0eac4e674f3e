#pragma once
// Single instance over a Unix-domain socket in the private runtime folder. The first start
// listens; a later start connects, hands over its arguments and working folder, and ends. Only
// connections from our own user are read, and what they carry is only ever passed to the
// callback as data.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/gtk/socket_server.h"
#include "src/common/result.h"

namespace ori::shell::gtk {

struct InstanceMessage {
    std::vector<std::string> args;
    std::string working_dir;
};

// Encoding of the hand-over; `decode` fails on anything but the exact shape.
std::string encode_instance_message(const InstanceMessage& message);
Result<InstanceMessage> decode_instance_message(const std::string& text);

class SingleInstance {
public:
    using Callback = std::function<void(InstanceMessage)>;
    enum class Role { Primary, Secondary };

    explicit SingleInstance(FrameServerOptions options = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Becomes the primary instance (listening at `socket_path`, replacing a stale socket) or
    // finds a running one.
    Result<Role> acquire(const std::filesystem::path& socket_path);
    // Secondary: sends the message and waits until the primary has taken it.
    Status hand_over(const InstanceMessage& message);
    // Primary: calls `callback` (on the listening thread) for each later start; a start that
    // connects and then hangs holds up no other.
    void serve(Callback callback);
    void stop();

private:
    FrameServerOptions options_;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    int peer_fd_ = -1;
    Callback callback_;
    FrameServer server_;
};

// The arguments of this process (/proc/self/cmdline) and its working folder.
InstanceMessage current_instance_message();

}  // namespace ori::shell::gtk
