#pragma once
// The server side of the shell's Unix sockets (the video descriptor channel, the single
// instance): one thread reads the one request frame of many connections at once, each with a
// deadline of its own, so an idle or slow peer delays nobody else; each complete request is
// answered at once and its connection closed. Only peers of our own user are served, and at
// most `max_connections` at a time: at that cap a new peer takes the place of the oldest one
// that has sent nothing yet; when every open one is part-way through its request, new peers
// wait in the listen queue.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "src/common/result.h"

namespace ori::shell::gtk {

struct FrameServerOptions {
    std::size_t max_frame = 16 * 1024;
    std::size_t max_connections = 64;
    // From accept to a complete request; a peer that has not sent it by then is dropped.
    std::chrono::milliseconds deadline{5000};
};

class FrameServer {
public:
    // Answers one request on `connection` (the request's bytes, without the length prefix).
    using Respond = std::function<void(int connection, std::string request)>;

    FrameServer() = default;
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Serves `listen_fd` (which it takes over and closes at `stop`).
    Status start(int listen_fd, FrameServerOptions options, Respond respond);
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void loop();

    FrameServerOptions options_;
    Respond respond_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace ori::shell::gtk
