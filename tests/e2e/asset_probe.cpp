// Asks a running program's asset channel for a URL, as the video element in the web process
// does, and prints "granted" or "refused". Usage: asset_probe SOCKET URL
#include <unistd.h>

#include <cstdio>

#include "platform/shell/gtk/gst/fd_channel.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: asset_probe SOCKET URL\n");
        return 2;
    }
    int fd = ori::shell::fdchan::request_asset_fd(argv[1], argv[2]);
    std::puts(fd >= 0 ? "granted" : "refused");
    if (fd >= 0) ::close(fd);
    return 0;
}
