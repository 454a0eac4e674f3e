// The GTK shell's pieces that need no display: page serving with Brotli and the security
// policy, opening assets inside the scope, the descriptor channel for the video element, the
// single-instance socket and the event-loop queue.
#include <brotli/encode.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/shell/asset_scope.h"
#include "platform/shell/gtk/asset_access.h"
#include "platform/shell/gtk/asset_server.h"
#include "platform/shell/gtk/gst/fd_channel.h"
#include "platform/shell/gtk/main_queue.h"
#include "platform/shell/gtk/page_assets.h"
#include "platform/shell/gtk/render_mode.h"
#include "platform/shell/gtk/single_instance.h"
#include "platform/shell/gtk/user_dirs.h"

namespace fs = std::filesystem;
using namespace ori::shell;
using namespace ori::shell::gtk;

namespace {

// Scratch folder for one test under the system temp path, named from the process id and a random
// number below 100000, and removed with everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Short, because Unix socket paths are limited to 108 bytes.
        path_ = fs::temp_directory_path() / ("osg-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000));
        // create_directories also succeeds when the folder already exists, so construction only
        // throws when the folder cannot be made at all.
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor; a
        // folder that cannot be deleted is simply left behind.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes the parent folders first, so a test can write a file several levels deep in one call; the
// stream is a temporary, so it is flushed and closed at the end of the statement, and binary mode
// writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Compresses at quality 5 with the default window; `size` goes in as the buffer's capacity, sized
// from BrotliEncoderMaxCompressedSize plus 16 spare bytes, and comes back as the number of bytes
// written, which the string is then cut to.
std::string brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Reads until read returns 0 at end of file or -1 on error, so an error simply ends the text
// early; the descriptor is left open for the caller to close.
std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Masks with 0777 to keep only the permission bits, dropping the file type and the setuid, setgid
// and sticky bits; a path that cannot be stat'ed gives 0, which equals no mode a test expects,
// such as 0700.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// ---- page serving ----

class PageServing : public ::testing::Test {
protected:
    // Builds three Brotli-packed assets for serve_page: a small HTML page, a 300 KiB script and a
    // truncated page; the context keeps raw pointers into these strings, which is why they are
    // members that live as long as context_.
    void SetUp() override {
        html_ = brotli("<!doctype html><p>hi</p>");
        // A file large enough to need several output chunks.
        big_plain_.resize(300 * 1024);
        // Letters chosen by a prime stride rather than one repeated byte, so the packed form is
        // not trivially small: i = 0 gives 'a', i = 1 gives 'a' + 7919 % 26 = 'a' + 15 = 'p'.
        for (std::size_t i = 0; i < big_plain_.size(); ++i) big_plain_[i] = static_cast<char>('a' + (i * 7919) % 26);
        big_ = brotli(big_plain_);
        // The first half of a valid stream ends part-way, which the server must report as a 500
        // rather than serve whatever text it decoded before the cut.
        corrupt_ = html_.substr(0, html_.size() / 2);
        // The value the HTML test later expects back as the first response header, word for word.
        context_.content_security_policy = "default-src 'self'";
        context_.assets = {
            {"/index.html", "text/html", data(html_), html_.size()},
            {"/assets/big.js", "text/javascript", data(big_), big_.size()},
            {"/broken.html", "text/html", data(corrupt_), corrupt_.size()},
        };
    }
    // Reinterprets the string's bytes; the pointer stays valid only while the member string is not
    // changed or reallocated.
    static const std::uint8_t* data(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

    std::string html_, big_, big_plain_, corrupt_;
    AppContext context_;
};

// "/" and "" must serve the same decompressed page as "/index.html", and the policy header must be
// the first header, with exactly the context's policy text.
TEST_F(PageServing, HtmlIsDecompressedAndCarriesThePolicyHeader) {
    for (const char* path : {"/index.html", "/", ""}) {
        auto r = serve_page(context_, path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "<!doctype html><p>hi</p>");
        EXPECT_EQ(r.mime_type, "text/html");
        ASSERT_FALSE(r.headers.empty());
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", "default-src 'self'"}));
    }
}

// Compares the whole 300 KiB plain text, so a decoder that kept only its first output chunk fails
// here; any Content-Security-Policy header on a script fails the loop below.
TEST_F(PageServing, ScriptsGetNoPolicyAndLargeFilesDecompressWhole) {
    auto r = serve_page(context_, "/assets/big.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, big_plain_);
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Security-Policy");
}

// Lookups are exact: a different case or a trailing ".." after a known path gives 404 rather than
// being normalised; a stream that cannot be decoded gives 500, and every error comes with an empty
// body.
TEST_F(PageServing, UnknownAndCorruptFilesGiveBareErrors) {
    struct Case {
        const char* path;
        int status;
    } cases[] = {{"/missing.html", 404}, {"/INDEX.HTML", 404}, {"/index.html/..", 404}, {"/broken.html", 500}};
    for (const auto& c : cases) {
        auto r = serve_page(context_, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_TRUE(r.body.empty()) << c.path;
    }
}

// A complete stream followed by one extra byte is refused; the third argument caps the output
// size, so 100000 'z' bytes are refused with a cap of 1000 and accepted with a cap of exactly
// 100000.
TEST(Brotli, RejectsTrailingGarbageAndOversizedOutput) {
    std::string packed = brotli("hello") + "x";
    EXPECT_FALSE(brotli_decompress(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()));
    std::string big = brotli(std::string(100000, 'z'));
    EXPECT_FALSE(brotli_decompress(reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), 1000));
    EXPECT_TRUE(brotli_decompress(reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), 100000));
}

// ---- asset access ----

class AssetAccess : public ::testing::Test {
protected:
    // Lays out the test tree: the local data root with a file whose name has a space and a percent
    // sign, a hidden subfolder, a secret one level above the root, a folder, and a link back out
    // of the scope.
    void SetUp() override {
        root_ = tmp_.path() / "local";
        write(root_ / "wallpapers" / "a b%.png", "inside");
        write(root_ / "wallpapers" / ".thumbs" / "x.jpg", "thumb");
        write(tmp_.path() / "secret.txt", "secret");
        // A link inside the scope whose target lies outside it: "escape/secret.txt" matches the
        // scope's pattern by name, so only resolving the link can refuse it.
        fs::create_directory_symlink(tmp_.path(), root_ / "wallpapers" / "escape");
        fs::create_directories(root_ / "wallpapers" / "dir");
        // The root given here is what the pattern's $APPLOCALDATA stands for, so the scope covers
        // everything below root_/wallpapers.
        scope_ = std::make_unique<AssetScope>(std::vector<std::string>{"$APPLOCALDATA/wallpapers/**/*"}, root_);
        // Captures `this` and asks scope_ at each call, so a folder allowed later on the same
        // scope is also seen by any server built from allowed_.
        allowed_ = [this](const fs::path& p) { return scope_->allows(p); };
    }

    TempDir tmp_;
    fs::path root_;
    std::unique_ptr<AssetScope> scope_;
    AssetAllowed allowed_;
};

// Each file, reached through its asset URL, must open with exactly its written content, including
// the name with a space and a percent sign and a file inside a dot-folder.
TEST_F(AssetAccess, OpensFilesInsideTheScope) {
    for (const auto& [path, content] : std::vector<std::pair<fs::path, std::string>>{
             {root_ / "wallpapers" / "a b%.png", "inside"}, {root_ / "wallpapers" / ".thumbs" / "x.jpg", "thumb"}}) {
        auto fd = open_asset_checked(allowed_, path_to_asset_url(path));
        ASSERT_TRUE(fd) << path;
        EXPECT_EQ(read_fd(*fd), content);
        // F_GETFL gives the descriptor's status flags; O_ACCMODE keeps only the access bits, which
        // must say read-only.
        EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        ::close(*fd);
    }
}

// Every kind of refusal must end in the same kAssetRefused error, so a page cannot tell a missing
// file from one outside the scope, a link, a folder or a malformed URL.
TEST_F(AssetAccess, RefusesEverythingElseAlike) {
    const std::string prefix = "asset://localhost/";
    std::vector<std::string> urls = {
        path_to_asset_url(tmp_.path() / "secret.txt"),                        // outside
        path_to_asset_url(root_ / "wallpapers" / "missing.png"),              // missing
        path_to_asset_url(root_ / "wallpapers" / "escape" / "secret.txt"),    // through a link
        path_to_asset_url(root_ / "wallpapers" / ".." / ".." / "secret.txt"),  // through ".."
        path_to_asset_url(root_ / "wallpapers" / "dir"),                      // a folder
        prefix + "%ZZ",                                                       // bad encoding
        "http://localhost/" + (tmp_.path() / "secret.txt").string(),          // another scheme
    };
    for (const auto& url : urls) {
        auto fd = open_asset_checked(allowed_, url);
        EXPECT_FALSE(fd) << url;
        // A descriptor that was wrongly handed out is closed so the failing case does not leak it
        // into later tests.
        if (!fd) EXPECT_EQ(fd.error(), kAssetRefused) << url;
        else ::close(*fd);
    }
}

// The type follows the extension regardless of letter case; a path without an extension falls back
// to application/octet-stream.
TEST(AssetMime, ByExtensionInAnyCase) {
    EXPECT_EQ(asset_mime_type("/a/b.PNG"), "image/png");
    EXPECT_EQ(asset_mime_type("/a/b.mp4"), "video/mp4");
    EXPECT_EQ(asset_mime_type("/a/b.jpeg"), "image/jpeg");
    EXPECT_EQ(asset_mime_type("/a/b"), "application/octet-stream");
}

// ---- descriptor channel ----

class DescriptorChannel : public AssetAccess {
protected:
    // Reuses the asset tree and scope, then starts a server on a socket inside the scratch folder,
    // whose short name keeps the path within a socket address; a failed start stops the test
    // before its body runs.
    void SetUp() override {
        AssetAccess::SetUp();
        server_ = std::make_unique<AssetServer>(allowed_);
        socket_ = tmp_.path() / "asset.sock";
        ASSERT_TRUE(server_->start(socket_));
    }
    std::unique_ptr<AssetServer> server_;
    fs::path socket_;
};

// A descriptor for an allowed file must read back its content and refuse writes; the secret and
// the path through the link must get -1 from the client.
TEST_F(DescriptorChannel, HandsOutReadOnlyDescriptorsOnlyInsideTheScope) {
    int fd = fdchan::request_asset_fd(socket_.string(), path_to_asset_url(root_ / "wallpapers" / "a b%.png"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "inside");
    EXPECT_EQ(::write(fd, "x", 1), -1);
    ::close(fd);
    EXPECT_EQ(fdchan::request_asset_fd(socket_.string(), path_to_asset_url(tmp_.path() / "secret.txt")), -1);
    EXPECT_EQ(fdchan::request_asset_fd(socket_.string(),
                                       path_to_asset_url(root_ / "wallpapers" / "escape" / "secret.txt")),
              -1);
    // A folder added at run time widens the scope for the channel too.
    ASSERT_TRUE(scope_->allow_directory(tmp_.path(), true));
    // The same path that was refused a few lines up is served now, because the server's allowed_
    // reads the live scope that allow_directory just widened.
    fd = fdchan::request_asset_fd(socket_.string(), path_to_asset_url(tmp_.path() / "secret.txt"));
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// After a client sends an impossible length and one that connects and closes at once, the next
// well-formed request must still be answered.
TEST_F(DescriptorChannel, SurvivesBrokenClientsAndAnswersTheNextOne) {
    // A client that sends a frame header promising too much and one that hangs up at once.
    int bad = fdchan::connect_unix(socket_.string());
    ASSERT_GE(bad, 0);
    // A four-byte length prefix far larger than any frame the server accepts; recv_reply giving -1
    // means the server closed the connection without sending a descriptor.
    unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
    ASSERT_EQ(::send(bad, huge, 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(fdchan::recv_reply(bad), -1);
    ::close(bad);
    ::close(fdchan::connect_unix(socket_.string()));
    int fd = fdchan::request_asset_fd(socket_.string(), path_to_asset_url(root_ / "wallpapers" / ".thumbs" / "x.jpg"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "thumb");
    ::close(fd);
}

// The window is answered for the process that asks, as the kernel names it, whatever it sends.
TEST_F(DescriptorChannel, AnswersTheVideoWindowOfTheAskingProcessOnly) {
    // Our own pid, the only one the window lookup below answers with a window.
    const pid_t self = ::getpid();
    std::atomic<int> asked_for{0};
    // The second constructor argument maps the asking peer's pid to a window id: here it returns
    // an arbitrary nonzero value for this process and 0 for any other, and records which pid it
    // was asked about.
    AssetServer server(
        allowed_,
        [&](pid_t pid) -> std::uint32_t {
            asked_for = pid;
            return pid == self ? 0x2a00015u : 0u;
        });
    const fs::path socket = tmp_.path() / "windows.sock";
    ASSERT_TRUE(server.start(socket));
    EXPECT_EQ(fdchan::request_video_window(socket.string()), 0x2a00015u);
    // The pid the server looked up must be ours, showing it came from the connection itself and
    // not from anything the client put in its request.
    EXPECT_EQ(asked_for.load(), self);

    // Another process, here a child of ours, gets no window of ours.
    int pipe_fds[2];
    // The child reports its answer through this pipe, because an EXPECT in a forked child never
    // reaches this process's results.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint32_t got = fdchan::request_video_window(socket.string());
        // The write's result is ignored; _exit skips atexit handlers and the test framework's
        // teardown in the child.
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &got, sizeof got);
        ::_exit(0);
    }
    // Starts nonzero so the later check for 0 can only pass on a value the child really wrote; the
    // ASSERT makes sure all four bytes arrived.
    std::uint32_t child_got = 1;
    ASSERT_EQ(::read(pipe_fds[0], &child_got, sizeof child_got), static_cast<ssize_t>(sizeof child_got));
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(child_got, 0u);
    // The lookup must have been asked about the child's pid, so the 0 it got came from that lookup
    // answering for another process.
    EXPECT_EQ(asked_for.load(), child);

    // A server that shows no video in windows answers 0, and the URL requests go on.
    EXPECT_EQ(fdchan::request_video_window(socket_.string()), 0u);
    // socket_ belongs to the fixture's server, built without a window lookup, and it must still
    // serve asset URLs after being asked for a window.
    int fd = fdchan::request_asset_fd(socket_.string(), path_to_asset_url(root_ / "wallpapers" / "a b%.png"));
    ASSERT_GE(fd, 0);
    ::close(fd);
    // No listener at this path: a failed connection also gives 0, so a caller never sees an error
    // value distinct from "no window".
    EXPECT_EQ(fdchan::request_video_window((tmp_.path() / "nobody.sock").string()), 0u);
}

// True while the server has neither answered nor dropped the connection.
bool still_waiting(int fd) {
    // A zero timeout makes poll return at once: 0 means no data and no hangup on the socket right
    // now; a closed or answered connection makes it return 1, and a poll error (-1) also counts as
    // not waiting.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Ten peers that are silent or stuck part-way through a frame must not delay three complete
// requests made alongside them.
TEST_F(DescriptorChannel, IdleAndSlowConnectionsHoldUpNoRequest) {
    // A deadline far beyond the test, so "still waiting" below can only mean "served alongside".
    AssetServer patient(allowed_, {}, FrameServerOptions{.deadline = std::chrono::minutes(10)});
    fs::path path = tmp_.path() / "patient.sock";
    ASSERT_TRUE(patient.start(path));
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(fdchan::connect_unix(path.string()));
    // Half a length prefix, and a frame that promises more than it sends.
    idle.push_back(fdchan::connect_unix(path.string()));
    // Only two bytes of a length prefix, so the server must keep this connection open waiting for
    // the rest.
    ASSERT_EQ(::send(idle.back(), "\x05\x00", 2, MSG_NOSIGNAL), 2);
    idle.push_back(fdchan::connect_unix(path.string()));
    ASSERT_EQ(::send(idle.back(), "\x40\x00\x00\x00" "asset://", 12, MSG_NOSIGNAL), 12);
    // Checked after all connects, so a failed connect, shown as a negative descriptor, fails here
    // rather than at its send.
    for (int fd : idle) ASSERT_GE(fd, 0);

    for (int round = 0; round < 3; ++round) {
        int fd = fdchan::request_asset_fd(path.string(), path_to_asset_url(root_ / "wallpapers" / "a b%.png"));
        ASSERT_GE(fd, 0) << round;
        EXPECT_EQ(read_fd(fd), "inside");
        ::close(fd);
    }
    // All ten peers must still be open and unanswered after the three served requests, so none was
    // dropped to serve them.
    for (int fd : idle) EXPECT_TRUE(still_waiting(fd));
    // The server is stopped before the client ends are closed, so closing them cannot make room
    // that the checks above relied on.
    patient.stop();
    for (int fd : idle) ::close(fd);
}

// With a cap of three connections, a new client takes the slot of the oldest peer that has sent
// nothing; peers part-way through a frame are never dropped, and when every slot holds one the new
// client waits.
TEST_F(DescriptorChannel, AtTheCapTheOldestIdlePeerMakesRoom) {
    // Deadlines far beyond the test: whoever is dropped here was dropped to make room.
    AssetServer small(allowed_, {}, FrameServerOptions{.max_connections = 3, .deadline = std::chrono::minutes(10)});
    fs::path path = tmp_.path() / "small.sock";
    ASSERT_TRUE(small.start(path));
    const std::string url = path_to_asset_url(root_ / "wallpapers" / "a b%.png");
    // Opens a peer that sent part of a length prefix; the send's result is checked with EXPECT
    // because an ASSERT cannot return from a lambda that returns a value.
    auto connect_partial = [&] {
        // Half of a length prefix: part-way through a request, not idle.
        int fd = fdchan::connect_unix(path.string());
        EXPECT_EQ(::send(fd, "\x05\x00", 2, MSG_NOSIGNAL), 2);
        return fd;
    };
    // a connects before b, so a is the oldest idle peer.
    int a = fdchan::connect_unix(path.string()), b = fdchan::connect_unix(path.string());
    int p = connect_partial();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // One full request on its own connection, true only if the descriptor it gets reads back the
    // file's content.
    auto served = [&] {
        int fd = fdchan::request_asset_fd(path.string(), url);
        bool ok = fd >= 0 && read_fd(fd) == "inside";
        if (fd >= 0) ::close(fd);
        return ok;
    };
    char byte;
    // The request's connection is the fourth against a cap of three (a, b, p), so the server must
    // drop someone to serve it.
    ASSERT_TRUE(served());
    // recv returning 0 is an orderly end of file: the server closed a, the oldest idle peer.
    EXPECT_EQ(::recv(a, &byte, 1, 0), 0) << "the oldest idle peer was dropped";
    EXPECT_TRUE(still_waiting(b));
    EXPECT_TRUE(still_waiting(p));
    // The served request's connection has closed, so c brings the count back to three: b, p and c.
    int c = fdchan::connect_unix(path.string());  // full again: b, p, c
    ASSERT_TRUE(served());
    // b is now the oldest idle peer, so the second served request drops it while p and c stay.
    EXPECT_EQ(::recv(b, &byte, 1, 0), 0);
    EXPECT_TRUE(still_waiting(p));
    EXPECT_TRUE(still_waiting(c));

    // Every open peer part-way through: nobody is dropped, the next request waits for a slot.
    ASSERT_EQ(::send(c, "\x05\x00", 2, MSG_NOSIGNAL), 2);
    int q = connect_partial();  // full: p, c, q
    // This client sends a whole request, but with every slot held by a peer part-way through it
    // can only wait.
    int next = fdchan::connect_unix(path.string());
    ASSERT_TRUE(fdchan::send_frame(next, url));
    // A 20 second receive timeout turns a never-served client into a failure instead of a hung
    // test.
    timeval limit{20, 0};
    ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The two zero bytes complete the prefix p began, and "bogus" is the body it announces; that
    // body is no asset URL, so the server refuses p and closes it, freeing a slot.
    ASSERT_EQ(::send(p, "\x00\x00" "bogus", 7, MSG_NOSIGNAL), 7);  // p's request ends: refused, closed
    EXPECT_EQ(fdchan::recv_reply(p), -1);
    // The waiting request must now be answered in the slot p left, while c and q, still part-way,
    // keep theirs.
    int fd = fdchan::recv_reply(next);
    ASSERT_GE(fd, 0) << "served once p's slot was free";
    ::close(fd);
    EXPECT_TRUE(still_waiting(c));
    EXPECT_TRUE(still_waiting(q));
    small.stop();
    // a and b were closed by the server but their descriptors on our side still need closing.
    for (int f : {a, b, c, p, q, next}) ::close(f);
}

// A live listener at the path makes a second listen fail, and a leftover socket file without a
// listener is replaced, while a regular file at the path is neither used nor deleted.
TEST_F(DescriptorChannel, StaleSocketIsReplacedButALiveOneIsNot) {
    // The running server owns the path: a second listener must not steal it.
    EXPECT_FALSE(listen_unix(socket_));
    server_->stop();
    // A socket file nobody listens on (left by a crash) is taken over.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy fits because TempDir's short name keeps this path well inside sun_path.
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    auto fd = listen_unix(socket_);
    ASSERT_TRUE(fd) << fd.error();
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // The new listening socket must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(*fd);
    // A regular file in the way is not deleted.
    fs::remove(socket_);
    // A regular file where the socket should go; listen_unix must fail and leave it in place.
    write(socket_, "keep me");
    EXPECT_FALSE(listen_unix(socket_));
    EXPECT_TRUE(fs::is_regular_file(socket_));
}

// ---- single instance ----

TEST(InstanceMessage, RoundTripsAndRejectsOtherShapes) {
    // The arguments include a non-ASCII letter and double quotes, so the round trip exercises
    // escaping in the encoded text.
    InstanceMessage m{{"/usr/bin/x", "--hidden", "ü \"q\""}, "/home/u"};
    auto back = decode_instance_message(encode_instance_message(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, m.args);
    EXPECT_EQ(back->working_dir, m.working_dir);
    // Each text must be refused: empty, an array, an argument that is not a string, no working
    // folder, args as one string, a numeric folder, and text that is not JSON.
    for (const char* text : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"args\":\"x\",\"cwd\":\"/\"}",
                             "{\"args\":[],\"cwd\":3}", "not json"})
        EXPECT_FALSE(decode_instance_message(text)) << text;
}

// The first acquire makes the primary; each later acquire on the same socket is a secondary that
// hands its command line and working folder over to the primary's callback.
TEST(SingleInstanceSocket, SecondStartHandsOverToTheFirst) {
    TempDir tmp;
    fs::path socket = tmp.path() / "instance.sock";
    SingleInstance first;
    auto role = first.acquire(socket);
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::Primary);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<InstanceMessage> got;
    // The callback and the waiting thread share `got`, so every push happens under the mutex and
    // wakes the waiter.
    first.serve([&](InstanceMessage m) {
        std::lock_guard lock(mutex);
        got.push_back(std::move(m));
        cv.notify_all();
    });
    for (int i = 0; i < 2; ++i) {
        SingleInstance second;
        auto r = second.acquire(socket);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, SingleInstance::Role::Secondary);
        // The first secondary sends "--hidden" and the second "x", so the order of the two
        // deliveries can be checked below.
        EXPECT_TRUE(second.hand_over({{"prog", i == 0 ? "--hidden" : "x"}, "/tmp"}));
    }
    std::unique_lock lock(mutex);
    // Waits up to 5 s for both deliveries; the predicate also covers wake-ups that came before the
    // wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "--hidden"}));
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"prog", "x"}));
    EXPECT_EQ(got[0].working_dir, "/tmp");
}

// A peer that connects and sends nothing, with a ten-minute deadline so it cannot time out during
// the test, must not keep a second start from being handed over.
TEST(SingleInstanceSocket, AStartThatHangsHoldsUpNoOther) {
    TempDir tmp;
    fs::path socket = tmp.path() / "instance.sock";
    SingleInstance first(FrameServerOptions{.deadline = std::chrono::minutes(10)});
    ASSERT_EQ(*first.acquire(socket), SingleInstance::Role::Primary);
    std::atomic<int> calls{0};
    first.serve([&](InstanceMessage) { ++calls; });
    int hung = fdchan::connect_unix(socket.string());
    ASSERT_GE(hung, 0);
    SingleInstance second;
    ASSERT_EQ(*second.acquire(socket), SingleInstance::Role::Secondary);
    EXPECT_TRUE(second.hand_over({{"prog"}, "/"}));
    EXPECT_TRUE(still_waiting(hung));
    // Polls every 10 ms for up to 5 s, since the callback may run after hand_over has returned.
    for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
    ::close(hung);
}

// The default cap of either server, filled by peers that never send anything (and would keep
// their slots for ten minutes): the next video and the next start are served at once.
TEST(FrameServers, IdlePeersAtTheCapHoldUpNeitherTheNextAssetNorTheNextStart) {
    // The same flood of idle peers is run against the asset server and the single instance, each
    // with the default connection cap and a ten-minute deadline.
    TempDir tmp;
    write(tmp.path() / "wallpapers" / "a.png", "png");
    AssetScope scope({"$APPLOCALDATA/wallpapers/**/*"}, tmp.path());
    const FrameServerOptions patient{.deadline = std::chrono::minutes(10)};
    struct Case {
        const char* name;
        std::function<ori::Status(const fs::path&)> start;
        std::function<bool(const fs::path&)> request;
    };
    // The scope is captured by reference and outlives the server, which is stopped before the
    // function ends.
    AssetServer assets([&](const fs::path& p) { return scope.allows(p); }, {}, patient);
    SingleInstance instance(patient);
    std::atomic<int> handed{0};
    const Case cases[] = {
        {"asset", [&](const fs::path& socket) { return assets.start(socket); },
         [&](const fs::path& socket) {
             int fd = fdchan::request_asset_fd(socket.string(), path_to_asset_url(tmp.path() / "wallpapers" / "a.png"));
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"instance",
         [&](const fs::path& socket) -> ori::Status {
             auto role = instance.acquire(socket);
             if (!role || *role != SingleInstance::Role::Primary) return ori::fail("not primary");
             instance.serve([&](InstanceMessage) { ++handed; });
             return {};
         },
         [&](const fs::path& socket) {
             SingleInstance second;
             auto role = second.acquire(socket);
             return role && *role == SingleInstance::Role::Secondary && second.hand_over({{"prog"}, "/"});
         }},
    };
    for (const auto& c : cases) {
        fs::path socket = tmp.path() / (std::string(c.name) + ".sock");
        ASSERT_TRUE(c.start(socket)) << c.name;
        std::vector<int> idle;
        // Fills the cap exactly with peers that never send.
        for (std::size_t i = 0; i < patient.max_connections; ++i) {
            idle.push_back(fdchan::connect_unix(socket.string()));
            ASSERT_GE(idle.back(), 0) << c.name;
        }
        char byte;
        // Round 0: the request drops idle[0]; round 1 first refills the slot, then its request
        // drops idle[1]; so idle[2] onward must all still be waiting.
        for (std::size_t round = 0; round < 2; ++round) {
            // The served request left a free slot: fill it again first.
            if (round > 0) idle.push_back(fdchan::connect_unix(socket.string()));
            EXPECT_TRUE(c.request(socket)) << c.name << " " << round;
            // recv giving 0 shows the server closed the oldest idle peer to admit the request.
            EXPECT_EQ(::recv(idle[round], &byte, 1, 0), 0) << c.name << ": the oldest idle peer made room";
        }
        for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(still_waiting(idle[i])) << c.name << " " << i;
        for (int fd : idle) ::close(fd);
    }
    assets.stop();
    instance.stop();
    // Counted only in the "instance" case, one hand-over per round, so exactly 2.
    EXPECT_EQ(handed.load(), 2);
}

// A socket file left with no listener lets the next start become primary, and a frame that is no
// instance message is neither acknowledged nor passed to the callback.
TEST(SingleInstanceSocket, StaleSocketMakesANewPrimaryAndGarbageIsIgnored) {
    TempDir tmp;
    fs::path socket = tmp.path() / "instance.sock";
    {
        SingleInstance crashed;
        ASSERT_TRUE(crashed.acquire(socket));
        // Simulate a crash: the socket file stays behind, nobody listens.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        // Stopped before the bind, so the path is free to bind again and the file left behind has
        // no listener.
        crashed.stop();
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    SingleInstance next;
    auto role = next.acquire(socket);
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::Primary);
    std::atomic<int> calls{0};
    next.serve([&](InstanceMessage) { ++calls; });
    // A client that sends a malformed message gets no acknowledgement and causes no call.
    int raw = fdchan::connect_unix(socket.string());
    ASSERT_GE(raw, 0);
    // A well-formed frame whose body is JSON but not an instance message.
    ASSERT_TRUE(fdchan::send_frame(raw, "{\"cmd\":\"rm -rf /\"}"));
    char ack = 0;
    // recv giving 0 or -1 means the connection closed without the one-byte acknowledgement a real
    // hand-over gets.
    EXPECT_LE(::recv(raw, &ack, 1, 0), 0);
    ::close(raw);
    SingleInstance second;
    ASSERT_EQ(*second.acquire(socket), SingleInstance::Role::Secondary);
    EXPECT_TRUE(second.hand_over({{"a"}, "/"}));
    // Polls for up to 1 s for the one real hand-over that follows the refused frame.
    for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
}

// A new folder is made 0700; one of ours that others can only read is narrowed back; one the group
// can write to is refused, as are a link and a regular file at the path.
TEST(PrivateDir, IsCreatedOwnerOnlyAndNothingOthersCouldHaveWrittenToIsUsed) {
    TempDir tmp;
    fs::path dir = tmp.path() / "run";
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // Readable by others only: ours, so narrowed again.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // Writable by the group: someone may have put files there already.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
    EXPECT_FALSE(ensure_private_dir(dir));
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    EXPECT_FALSE(ensure_private_dir(tmp.path() / "link"));
    write(tmp.path() / "file", "x");
    EXPECT_FALSE(ensure_private_dir(tmp.path() / "file"));
}

// ---- the runtime folder ----

constexpr const char* kIdent = "com.example.rt";

// lstat looks at the path itself, so a link to a private folder does not count; the path must be a
// folder, owned by our real user id, with exactly mode 0700.
bool owned_private(const fs::path& dir) {
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0777) == 0700;
}

// Builds the candidate places for choose_runtime_dir in a scratch folder: a temp folder shaped
// like /tmp, a cache path that is not created here, and an XDG runtime folder only when asked for.
struct Places {
    TempDir tmp;
    RuntimePlaces places;
    explicit Places(bool with_xdg, fs::path cache_below = {}) {
        places.temp = tmp.path() / "tmp";
        // cache_below can put the cache several levels deep, so tests can change folders above it.
        places.cache = tmp.path() / (cache_below.empty() ? fs::path("cache") : cache_below);
        fs::create_directories(places.temp);
        // World-writable with the sticky bit, mode 1777.
        fs::permissions(places.temp, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
        if (with_xdg) {
            places.xdg_runtime = tmp.path() / "xdg";
            fs::create_directories(*places.xdg_runtime);
        }
    }
};

// Another user can take or spoil each candidate in turn, moving the choice from the XDG folder to
// the fixed name in temp, to the cache and finally to a last-resort folder, but the chooser must
// always give a folder that is ours and private.
TEST(RuntimeDir, AnotherUserCanPushUsDownTheListButNeverStopTheStart) {
    // The fixed name in temp joins the identifier and our user id, so different users never share
    // it.
    const std::string fixed = fmt::format("{}-{}", kIdent, ::getuid());
    const bool root = ::geteuid() == 0;
    // As root the folder is handed to another user; without root it is made writable by everyone,
    // which fails the private check the same way.
    auto foreign_dir = [&](const fs::path& path) {
        fs::create_directories(path);
        if (root) ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
        else fs::permissions(path, fs::perms::all);  // without root: one that others may write to
    };
    // A home long enough that the socket paths in its cache exceed a socket address.
    const fs::path long_home = fs::path("home") / std::string(90, 'h');
    // Xdg and Fixed and Cache are the three regular candidates in that order; LastResort is a
    // suffixed folder in temp.
    enum class Want { Xdg, Fixed, Cache, LastResort };
    struct Case {
        const char* name;
        bool with_xdg;
        fs::path cache_below;
        std::function<void(const RuntimePlaces&)> prepare;
        Want want;
        // Cases that chown to another user are skipped without root.
        bool needs_root = false;
    };
    // Puts another user's folder, or one everyone may write to, at our fixed name.
    auto take_fixed = [&](const RuntimePlaces& p) { foreign_dir(p.temp / fixed); };
    const Case cases[] = {
        {"xdg", true, {}, [](const RuntimePlaces&) {}, Want::Xdg},
        {"xdg name taken", true, {}, [](const RuntimePlaces& p) { write(*p.xdg_runtime / kIdent, "x"); }, Want::Fixed},
        {"xdg open to all, not sticky", true, {},
         [](const RuntimePlaces& p) { fs::permissions(*p.xdg_runtime, fs::perms::all); }, Want::Fixed},
        {"fixed name", false, {}, [](const RuntimePlaces&) {}, Want::Fixed},
        {"fixed name another user's", false, {}, take_fixed, Want::Cache},
        {"fixed name a link", false, {},
         [&](const RuntimePlaces& p) {
             // A private folder of ours behind a link at the fixed name is still refused, because
             // the name itself is a link.
             fs::create_directories(p.temp / "mine");
             fs::permissions(p.temp / "mine", fs::perms::owner_all);
             fs::create_directory_symlink(p.temp / "mine", p.temp / fixed);
         },
         Want::Cache},
        {"fixed name taken, long home", false, long_home / ".cache", take_fixed, Want::Cache},
        {"fixed name taken, no cache", false, {},
         [&](const RuntimePlaces& p) {
             take_fixed(p);
             // The cache path is a regular file, so no folder can be made in it.
             write(p.cache, "not a folder");
         },
         Want::LastResort},
        // Folders above the cache that somebody else could rearrange, one level or more up.
        {"fixed name taken, home open to all", false, fs::path("open") / ".cache",
         [&](const RuntimePlaces& p) {
             take_fixed(p);
             fs::create_directories(p.cache);
             // The folder above the cache is writable by everyone, so someone else could swap the
             // cache out from under us.
             fs::permissions(p.cache.parent_path(), fs::perms::all);
         },
         Want::LastResort},
        {"fixed name taken, a folder above the home another user's", false, fs::path("theirs") / "u" / ".cache",
         [&](const RuntimePlaces& p) {
             take_fixed(p);
             fs::create_directories(p.cache);
             // The folder two levels above the cache belongs to another user.
             ASSERT_EQ(::chown(p.cache.parent_path().parent_path().c_str(), 4242, 4242), 0);
         },
         Want::LastResort, true},
        {"fixed name taken, the cache behind another user's link", false, fs::path("link") / ".cache",
         [&](const RuntimePlaces& p) {
             take_fixed(p);
             fs::path real = p.cache.parent_path().parent_path() / "real";
             fs::create_directories(real);
             // The folder above the cache is a link, and lchown gives the link itself, not its
             // target, to another user.
             fs::create_directory_symlink(real, p.cache.parent_path());
             ASSERT_EQ(::lchown(p.cache.parent_path().c_str(), 4242, 4242), 0);
         },
         Want::LastResort, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        Places at(c.with_xdg, c.cache_below);
        const RuntimePlaces& places = at.places;
        c.prepare(places);
        auto dir = choose_runtime_dir(kIdent, places);
        ASSERT_TRUE(dir) << c.name << ": " << dir.error();
        // last_resort must be set for the last-resort case and only for it.
        EXPECT_EQ(dir->last_resort, c.want == Want::LastResort) << c.name;
        switch (c.want) {
            case Want::Xdg: EXPECT_EQ(dir->path, *places.xdg_runtime / kIdent) << c.name; break;
            case Want::Fixed: EXPECT_EQ(dir->path, places.temp / fixed) << c.name; break;
            case Want::Cache: EXPECT_EQ(dir->path, places.cache / kIdent / "run") << c.name; break;
            case Want::LastResort:
                EXPECT_EQ(dir->path.parent_path(), places.temp) << c.name;
                // The last-resort name starts with the fixed name and a dash, followed by a suffix
                // the test does not predict.
                EXPECT_TRUE(dir->path.filename().string().starts_with(fixed + "-")) << c.name << ": " << dir->path;
                break;
        }
        EXPECT_TRUE(owned_private(dir->path)) << c.name << ": " << dir->path;
        // The same conditions give the same folder.
        auto again = choose_runtime_dir(kIdent, places);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->path, dir->path) << c.name;
    }
}

// The cache candidate is looked at before anything is made in it: a cache folder that another
// user could change, or links on the way to one, get no folder of ours, and the start goes on
// with the next candidate.
TEST(RuntimeDir, NothingIsMadeInACacheFolderThatIsNotOurs) {
    // Each cache that another user owns or could change, or that is reached through a link to one,
    // must be passed over with nothing made in it, while a link to a private folder of ours is
    // used.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    const std::string fixed = fmt::format("{}-{}", kIdent, ::getuid());
    constexpr uid_t kNobody = 65534;
    // A folder of another user, and where a folder of ours would show in it.
    auto theirs = [](const fs::path& dir) {
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const RuntimePlaces&)> prepare;
        // A folder that must still be empty after the choice, showing nothing was made there; null
        // in the one case where the cache is expected to be used.
        std::function<fs::path(const RuntimePlaces&)> untouched;  // must stay empty
        bool want_cache = false;
    };
    const Case cases[] = {
        {"the cache folder another user's", [&](const RuntimePlaces& p) { theirs(p.cache); },
         [](const RuntimePlaces& p) { return p.cache; }},
        {"the cache folder open to all",
         [](const RuntimePlaces& p) {
             fs::create_directories(p.cache);
             fs::permissions(p.cache, fs::perms::all);
         },
         [](const RuntimePlaces& p) { return p.cache; }},
        {"the cache folder a link to another user's",
         [&](const RuntimePlaces& p) {
             theirs(p.temp.parent_path() / "real");
             fs::create_directory_symlink(p.temp.parent_path() / "real", p.cache);
         },
         [](const RuntimePlaces& p) { return p.temp.parent_path() / "real"; }},
        {"our folder in the cache a link to another user's",
         [&](const RuntimePlaces& p) {
             fs::create_directories(p.cache);
             theirs(p.temp.parent_path() / "real");
             fs::create_directory_symlink(p.temp.parent_path() / "real", p.cache / kIdent);
         },
         [](const RuntimePlaces& p) { return p.temp.parent_path() / "real"; }},
        {"our folder in the cache a link to a folder of ours",
         [&](const RuntimePlaces& p) {
             fs::create_directories(p.cache);
             fs::create_directories(p.temp.parent_path() / "mine");
             fs::permissions(p.temp.parent_path() / "mine", fs::perms::owner_all);
             fs::create_directory_symlink(p.temp.parent_path() / "mine", p.cache / kIdent);
         },
         [](const RuntimePlaces& p) { return p.temp.parent_path() / "mine"; }},
        {"the cache folder a link to a folder of ours",
         [&](const RuntimePlaces& p) {
             fs::create_directories(p.temp.parent_path() / "mine");
             fs::permissions(p.temp.parent_path() / "mine", fs::perms::owner_all);
             fs::create_directory_symlink(p.temp.parent_path() / "mine", p.cache);
         },
         nullptr, true},
    };
    for (const auto& c : cases) {
        Places at(false);
        const RuntimePlaces& places = at.places;
        fs::create_directories(places.temp / fixed);
        // The fixed name in temp belongs to another user, so the chooser always moves on to the
        // cache candidate.
        ASSERT_EQ(::chown((places.temp / fixed).c_str(), kNobody, kNobody), 0);  // pushes us to the cache
        c.prepare(places);
        auto dir = choose_runtime_dir(kIdent, places);
        ASSERT_TRUE(dir) << c.name << ": " << dir.error();
        if (c.want_cache) {
            EXPECT_EQ(dir->path, places.cache / kIdent / "run") << c.name;
            EXPECT_FALSE(dir->last_resort) << c.name;
        } else {
            EXPECT_TRUE(dir->last_resort) << c.name << ": " << dir->path;
            const fs::path kept = c.untouched(places);
            // The message after << is only evaluated when the check fails, so begin() is
            // dereferenced only when the folder has at least one entry.
            EXPECT_TRUE(fs::is_empty(kept)) << c.name << ": " << kept << " got " << fs::begin(fs::directory_iterator(kept))->path();
        }
        EXPECT_TRUE(owned_private(dir->path)) << c.name << ": " << dir->path;
    }
}

// With the fixed name and the cache both unusable, every call must land in one and the same
// private folder, passing over look-alike names that are a link, open to everyone, or another
// user's.
TEST(RuntimeDir, TheLastResortIsTheSameFolderOfOursEveryTime) {
    const std::string fixed = fmt::format("{}-{}", kIdent, ::getuid());
    Places at(false);
    const RuntimePlaces& places = at.places;
    // A file at the fixed name and a file at the cache path push the chooser straight to the last
    // resort.
    write(places.temp / fixed, "taken");
    write(places.cache, "not a folder");
    // Names like ours that are not ours: a link, a folder others may write to, another user's.
    fs::create_directories(places.temp / "elsewhere");
    fs::permissions(places.temp / "elsewhere", fs::perms::owner_all);
    // A link named like a last-resort folder; -BBBBBB below is open to everyone and -CCCCCC, made
    // only as root, belongs to another user.
    fs::create_directory_symlink(places.temp / "elsewhere", places.temp / (fixed + "-AAAAAA"));
    fs::create_directories(places.temp / (fixed + "-BBBBBB"));
    fs::permissions(places.temp / (fixed + "-BBBBBB"), fs::perms::all);
    if (::geteuid() == 0) {
        fs::create_directories(places.temp / (fixed + "-CCCCCC"));
        fs::permissions(places.temp / (fixed + "-CCCCCC"), fs::perms::owner_all);
        ASSERT_EQ(::chown((places.temp / (fixed + "-CCCCCC")).c_str(), 4242, 4242), 0);
    }
    auto first = choose_runtime_dir(kIdent, places);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->last_resort);
    // None of the three look-alike names may be chosen.
    for (const char* theirs : {"-AAAAAA", "-BBBBBB", "-CCCCCC"}) EXPECT_NE(first->path, places.temp / (fixed + theirs));
    EXPECT_TRUE(owned_private(first->path));
    for (int i = 0; i < 3; ++i) {
        auto again = choose_runtime_dir(kIdent, places);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->path, first->path);
    }
    // Counts private folders of ours with the prefix in temp after four calls; exactly one shows
    // repeated calls reuse it.
    std::size_t ours = 0;
    for (const auto& entry : fs::directory_iterator(places.temp))
        if (entry.path().filename().string().starts_with(fixed + "-") && owned_private(entry.path())) ++ours;
    EXPECT_EQ(ours, 1u);
    // The single instance then meets where no folder decides it: an abstract name.
    const std::string name = instance_socket(kIdent, *first);
    EXPECT_TRUE(name.starts_with(fmt::format("@{}-{}-", kIdent, ::getuid()))) << name;
    EXPECT_EQ(instance_socket(kIdent, *choose_runtime_dir(kIdent, places)), name);
    EXPECT_NE(instance_socket(kIdent, RuntimeDir{"/elsewhere/x", true}), name);
    EXPECT_EQ(instance_socket(kIdent, RuntimeDir{"/run/x", false}), "/run/x/instance.sock");
}

// A socket path too long for a socket address, and a name in the abstract namespace, both
// serve the single instance and the descriptor channel.
TEST(SocketAddresses, LongPathsAndAbstractNamesWork) {
    TempDir tmp;
    // Two 60-character components make the socket path longer than sun_path, which the ASSERT
    // below confirms for the file case.
    fs::path deep = tmp.path() / std::string(60, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    // The leading '@' marks an abstract name; the pid and a random number keep parallel runs from
    // meeting on one name.
    const std::string abstract = fmt::format("@oriselle-test-{}-{}.instance", ::getpid(), std::random_device{}());
    for (const std::string& socket : {(deep / "instance.sock").string(), abstract}) {
        if (socket[0] != '@') {
            ASSERT_GE(socket.size(), sizeof(sockaddr_un::sun_path)) << socket;
        }
        SingleInstance first;
        auto role = first.acquire(socket);
        ASSERT_TRUE(role) << socket << ": " << role.error();
        ASSERT_EQ(*role, SingleInstance::Role::Primary) << socket;
        std::atomic<int> calls{0};
        first.serve([&](InstanceMessage) { ++calls; });
        SingleInstance second;
        auto other = second.acquire(socket);
        ASSERT_TRUE(other) << socket;
        EXPECT_EQ(*other, SingleInstance::Role::Secondary) << socket;
        EXPECT_TRUE(second.hand_over({{"prog"}, "/"})) << socket;
        for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(calls.load(), 1) << socket;
        first.stop();
        // Only a file path can be checked for removal; an abstract name leaves no file.
        if (socket[0] != '@') {
            EXPECT_FALSE(fs::exists(socket)) << "removed at stop";
        }
    }
    // The video channel's server and its client in the web process, on a long path.
    auto scope = std::make_shared<AssetScope>(std::vector<std::string>{"$APPLOCALDATA/**/*"}, tmp.path());
    write(tmp.path() / "a.png", "png");
    AssetServer server([scope](const fs::path& p) { return scope->allows(p); });
    ASSERT_TRUE(server.start(deep / "asset-1.sock"));
    struct stat st{};
    ASSERT_EQ(::stat((deep / "asset-1.sock").c_str(), &st), 0);
    // The asset socket on the long path is also created owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int fd = fdchan::request_asset_fd((deep / "asset-1.sock").string(), path_to_asset_url(tmp.path() / "a.png"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "png");
    ::close(fd);
}

// An abstract name has no file whose owner could be checked: another user who takes our
// single instance's name is neither handed the start nor let in when we hold it.
TEST(SocketAddresses, AnAbstractNameIsOnlyTrustedWithOurOwnUserBehindIt) {
    // Another user bound to our abstract name must not be taken for our primary, and a client of
    // another user must get no answer from our primary, while our own user is still served.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = fmt::format("@oriselle-test-{}-{}.foreign", ::getpid(), std::random_device{}());
    // Runs `body` as user 4242 in a child; the child's exit code is what `body` answers.
    auto as_other_user = [](std::function<int(int ready_fd)> body) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // The group ids are changed first, because once the user id is no longer 0 the process
            // may not change them; a failure exits with 90.
            if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(90);
            ::_exit(body(ready[1]));
        }
        ::close(ready[1]);
        return std::pair{pid, ready[0]};
    };
    auto exit_code = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus the signal number, so it never equals any code
        // the bodies return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    // Their listener on our name: a second start must not hand its command line to it.
    {
        // The child blocks on this pipe after its check, keeping its listener bound until the
        // parent has finished its acquire.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        auto [pid, ready] = as_other_user([&](int ready_fd) {
            ::close(go[1]);
            fdchan::SocketAddress address(name);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Binds and listens on our name as the other user; 91 marks a failure to do so.
            if (!address.valid() || ::bind(fd, address.get(), address.length()) != 0 || ::listen(fd, 4) != 0) return 91;
            char byte = 1;
            // Tells the parent the listener is up, so acquire cannot run before the name is bound.
            if (::write(ready_fd, &byte, 1) != 1) return 92;
            int peer = ::accept(fd, nullptr, nullptr);
            std::string got;
            // A frame read from us means our command line reached their listener; it is recorded
            // as exit code 93.
            bool sent = peer >= 0 && fdchan::recv_frame(peer, got, 1 << 16);
            ::read(go[0], &byte, 1);  // held until the parent has looked
            return sent ? 93 : 0;
        });
        ::close(go[0]);
        char byte;
        ASSERT_EQ(::read(ready, &byte, 1), 1) << "their listener did not start";
        SingleInstance second;
        // acquire must fail outright rather than report a secondary start that would hand its
        // command line to their listener.
        auto role = second.acquire(name);
        EXPECT_FALSE(role) << "another user's listener was taken for the first start";
        // If acquire wrongly succeeded, the hand-over is sent anyway, so the child reports 93 and
        // the leak shows in its exit code.
        if (role) {
            second.hand_over({{"prog", "secret-arg"}, "/"});
        } else {
            // The refusal's message must contain this fixed phrase.
            EXPECT_NE(role.error().find("其他用户"), std::string::npos) << role.error();
        }
        ::close(go[1]);
        ::close(ready);
        EXPECT_EQ(exit_code(pid), 0) << "93: their listener was sent our command line";
    }

    // Our instance on the name: their client is closed unanswered and hands nothing over.
    {
        // Now our own primary holds the name and another user's client connects to it.
        SingleInstance first;
        auto role = first.acquire(name);
        ASSERT_TRUE(role) << role.error();
        ASSERT_EQ(*role, SingleInstance::Role::Primary);
        std::atomic<int> calls{0};
        first.serve([&](InstanceMessage) { ++calls; });
        auto [pid, ready] = as_other_user([&](int) {
            int fd = fdchan::connect_unix(name);
            if (fd < 0) return 94;
            timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // A send that fails means the server already closed the connection, which counts as
            // refused.
            if (!fdchan::send_frame(fd, encode_instance_message({{"prog", "theirs"}, "/"}))) return 0;  // closed already
            char ack = 0;
            ssize_t n = ::recv(fd, &ack, 1, 0);
            // Closed: an end of file, or a reset where the frame was still unread when it closed.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
            // One byte received is an acknowledgement (95); a timeout after 20 s is 96.
            return n == 1 ? 95 : 96;  // 96: neither closed nor answered in 20 s
        });
        ::close(ready);
        EXPECT_EQ(exit_code(pid), 0) << "95: acknowledged, 96: left waiting";
        // Our own user is still served after them.
        SingleInstance ours;
        // A start by our own user is still a secondary after their attempt, and its hand-over is
        // the only call the callback may see.
        ASSERT_EQ(*ours.acquire(name), SingleInstance::Role::Secondary);
        EXPECT_TRUE(ours.hand_over({{"prog", "ours"}, "/"}));
        for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(calls.load(), 1) << "only our own start was handed over";
        first.stop();
    }
}

// private_runtime_dir keeps the folder it chose first for the rest of the process: with
// XDG_RUNTIME_DIR changed to "b", which is never even created, the second call must still answer
// "a".
TEST(RuntimeDir, EveryCallInAProcessAnswersTheFolderChosenFirst) {
    TempDir tmp;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // The old value is copied because the pointer from getenv may not survive the setenv calls
    // below.
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "a").c_str(), 1);
    fs::create_directories(tmp.path() / "a");
    auto first = private_runtime_dir("com.example.once");
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "b").c_str(), 1);
    auto again = private_runtime_dir("com.example.once");
    // Restored before the ASSERT, so a failing check does not leave the environment changed for
    // later tests.
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->path, tmp.path() / "a" / "com.example.once");
    EXPECT_EQ(again->path, first->path);
}

// Forks a child that exits at once and reaps it, so the returned pid names no running process.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Binds a socket file and closes it without listening, leaving a socket file that nobody serves.
void bind_socket_file(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}

// Only sockets and regular files under our own names whose pid belongs to no running process are
// removed; names of live processes, entries of the wrong kind, links, odd names and other users'
// files stay, and nothing is removed in a folder that is not private.
TEST(StaleRuntimeFiles, OnlyOurDeadProcessesFilesOfOurNamesGo) {
    TempDir tmp;
    fs::path dir = tmp.path() / "run";
    ASSERT_TRUE(ensure_private_dir(dir));
    pid_t dead = dead_pid(), dead2 = dead_pid();
    pid_t live = ::fork();
    if (live == 0) {
        // A child that waits forever, giving a pid that is alive until it is killed below.
        for (;;) ::pause();
    }
    const std::string d = std::to_string(dead), d2 = std::to_string(dead2);
    bind_socket_file(dir / ("asset-" + d + ".sock"));
    write(dir / ("tray-icon-" + d + ".png"), "png");
    bind_socket_file(dir / fmt::format("asset-{}.sock", ::getpid()));
    write(dir / fmt::format("tray-icon-{}.png", live), "png");
    // Our names, but not what we write there: left alone.
    write(dir / ("asset-" + d2 + ".sock"), "a file, not a socket");
    // A tray icon name for a dead pid that is a link; removing it must not touch the file it
    // points to.
    fs::create_symlink(tmp.path() / "elsewhere.png", dir / ("tray-icon-" + d2 + ".png"));
    write(tmp.path() / "elsewhere.png", "keep");
    write(dir / "asset-12x.sock", "");
    write(dir / "instance.sock.txt", "");
    if (::geteuid() == 0) {
        bind_socket_file(dir / "asset-999999999.sock");
        // A socket file owned by another user, which must be kept.
        ASSERT_EQ(::lchown((dir / "asset-999999999.sock").c_str(), 4242, 4242), 0);
    }

    // Exactly the dead process's socket and tray icon are removed.
    EXPECT_EQ(remove_stale_runtime_files(dir), 2u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
    std::set<std::string> want{fmt::format("asset-{}.sock", ::getpid()), fmt::format("tray-icon-{}.png", live),
                               "asset-" + d2 + ".sock", "tray-icon-" + d2 + ".png", "asset-12x.sock",
                               "instance.sock.txt"};
    if (::geteuid() == 0) want.insert("asset-999999999.sock");
    EXPECT_EQ(left, want);
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere.png"));
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);

    // Outside a private folder nothing is touched.
    fs::path open_dir = tmp.path() / "open";
    fs::create_directory(open_dir);
    // Mode 0750: the group may read and enter, so the folder is not private and nothing in it may
    // be removed.
    fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write(open_dir / ("tray-icon-" + d + ".png"), "png");
    EXPECT_EQ(remove_stale_runtime_files(open_dir), 0u);
    EXPECT_TRUE(fs::exists(open_dir / ("tray-icon-" + d + ".png")));
}

// ---- the event-loop queue ----

TEST(MainQueue, RunsWorkFromManyThreadsInRequestOrderPerThread) {
    // A fresh context stands in for the program's main loop; the queue is opened from the thread
    // that will iterate it.
    GMainContext* context = g_main_context_new();
    MainQueue queue(context);
    std::vector<std::pair<int, int>> seen;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        g_main_context_push_thread_default(context);
        queue.open_on_this_thread();
        while (!stop) g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
    });
    while (!queue.is_open()) std::this_thread::yield();
    // The test's own thread is not the loop thread.
    EXPECT_FALSE(queue.on_loop_thread());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            // `seen` is touched only by tasks, which all run on the loop thread, so it needs no
            // lock.
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue.post([&, t, i] { seen.emplace_back(t, i); }));
        });
    for (auto& p : posters) p.join();
    std::atomic<bool> on_loop{false};
    // Posted after all posters have joined; the loop thread leaves its loop once this task has set
    // stop.
    queue.post([&] {
        on_loop = queue.on_loop_thread();
        stop = true;
    });
    loop.join();
    EXPECT_TRUE(on_loop);
    ASSERT_EQ(seen.size(), std::size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    // next[t] counts the tasks seen so far from thread t, so each thread's indices must come 0, 1,
    // 2 and so on without gaps or swaps.
    for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
    g_main_context_unref(context);
}

TEST(MainQueue, ClosingDropsQueuedWorkAndRefusesMore) {
    GMainContext* context = g_main_context_new();
    MainQueue queue(context);
    // A post before open_on_this_thread is refused and returns false.
    EXPECT_FALSE(queue.post([] {}));  // not open yet
    queue.open_on_this_thread();
    int ran = 0, dropped = 0;
    // A task with a second callback, which is called instead of the first when the queue drops it.
    ASSERT_TRUE(queue.post(MainQueue::Task{[&] { ++ran; }, [&] { ++dropped; }}));
    queue.close();
    // Runs every pending source without blocking until none is left, so anything the close left
    // queued gets its chance to run.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(dropped, 1);
    EXPECT_FALSE(queue.post([&] { ++ran; }));
    g_main_context_unref(context);
}

// Where the frames go to the window directly and there is no GPU, nothing uses GL: the three
// variables are set together, and not at all when the user set any of them; the programs the
// program opens get the environment as it was.
TEST(Painting, WithoutAGpuNothingUsesGlUnlessTheUserChose) {
    TempDir tmp;
    const fs::path without = tmp.path() / "no-gpu", with = tmp.path() / "gpu";
    fs::create_directories(without);
    fs::create_directories(with);
    write(with / "renderD128", "");
    // Saved with their values, so the environment is restored as it was at the end.
    const char* const names[] = {"ORISELLE_DIRECT_VIDEO", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                 "WEBKIT_DISABLE_COMPOSITING_MODE"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Clears all four variables, then sets the direct-video and compositing choices a case asks
    // for.
    auto reset = [&](const char* direct, const char* compositing) {
        for (const char* name : names) ::unsetenv(name);
        if (direct) ::setenv("ORISELLE_DIRECT_VIDEO", direct, 1);
        if (compositing) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", compositing, 1);
    };
    auto value = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string("(unset)");
    };
    struct Case {
        const char* what;
        const fs::path* dri;
        const char* direct;
        const char* compositing;  // the user's choice, or none
        bool set_here;
    } cases[] = {
        {"no GPU, frames to the window", &without, "1", nullptr, true},
        {"a GPU", &with, "1", nullptr, false},
        {"the engine paints the frames", &without, "0", nullptr, false},
        {"direct video not chosen", &without, nullptr, nullptr, false},
        {"the user wants compositing", &without, "1", "0", false},
    };
    for (const Case& c : cases) {
        reset(c.direct, c.compositing);
        // Only with no render node, direct video chosen, and no compositing choice of the user's
        // are the three variables set, and all three together.
        EXPECT_EQ(choose_without_gl(*c.dri), c.set_here) << c.what;
        if (c.set_here) {
            EXPECT_EQ(value("GDK_GL"), "disable") << c.what;
            EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), "1") << c.what;
            EXPECT_EQ(value("WEBKIT_DISABLE_COMPOSITING_MODE"), "1") << c.what;
        } else {
            EXPECT_EQ(value("GDK_GL"), "(unset)") << c.what;
            EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), "(unset)") << c.what;
            EXPECT_EQ(value("WEBKIT_DISABLE_COMPOSITING_MODE"), c.compositing ? c.compositing : "(unset)") << c.what;
        }
    }

    // What was set for the web processes, as programs opened from here see it: as it was before.
    reset("1", nullptr);
    ::setenv("ORI_TEST_PATHS", "/usr/lib", 1);
    ::unsetenv("ORI_TEST_FRESH");
    // Two identical prepends must leave one copy of the prefix in the value.
    prepend_for_web_processes("ORI_TEST_PATHS", "/opt/ours", ':');
    prepend_for_web_processes("ORI_TEST_PATHS", "/opt/ours", ':');
    set_for_web_processes("ORI_TEST_FRESH", "yes");
    EXPECT_EQ(value("ORI_TEST_PATHS"), "/opt/ours:/usr/lib");
    EXPECT_TRUE(choose_without_gl(without));
    // The launch context must give programs opened from here the values from before: the prefix
    // removed, the fresh variable absent, and the GL variables unset.
    GAppLaunchContext* context = launch_context_for_others();
    gchar** env = g_app_launch_context_get_environment(context);
    EXPECT_STREQ(g_environ_getenv(env, "ORI_TEST_PATHS"), "/usr/lib");
    EXPECT_EQ(g_environ_getenv(env, "ORI_TEST_FRESH"), nullptr);
    EXPECT_EQ(g_environ_getenv(env, "GDK_GL"), nullptr);
    EXPECT_EQ(g_environ_getenv(env, "WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    EXPECT_STREQ(g_environ_getenv(env, "ORISELLE_DIRECT_VIDEO"), "1");  // the user's own
    g_strfreev(env);
    g_object_unref(context);

    ::unsetenv("ORI_TEST_PATHS");
    ::unsetenv("ORI_TEST_FRESH");
    // Restores each variable to its saved value, or unsets it if it had none.
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
        else ::unsetenv(names[i]);
    }
}

// Without a render node GL runs on the processor: the web processes paint on the CPU, and the
// wallpaper's video frames go to its window directly; a variable the user set is left as it is.
TEST(Painting, CpuPaintingAndDirectVideoOnlyWithoutARenderNodeAndUnlessTheUserChose) {
    TempDir tmp;
    const fs::path without = tmp.path() / "no-gpu", with = tmp.path() / "gpu", missing = tmp.path() / "none";
    fs::create_directories(without);
    // A card node alone is not a render node, so this folder counts as having none.
    write(without / "card0", "");  // a display controller alone renders nothing
    fs::create_directories(with);
    write(with / "card0", "");
    write(with / "renderD128", "");
    EXPECT_FALSE(has_render_node(without));
    EXPECT_TRUE(has_render_node(with));
    EXPECT_FALSE(has_render_node(missing));

    // Both choices follow the same rule, so one table of cases runs against each.
    struct Choice {
        const char* variable;
        bool (*choose)(const fs::path&);
    } choices[] = {
        {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", choose_cpu_painting},
        {"ORISELLE_DIRECT_VIDEO", choose_direct_video},
    };
    struct Case {
        const fs::path* dri;
        const char* preset;  // the variable before, or none
        bool set_here;
        const char* after;
    } cases[] = {
        {&with, nullptr, false, nullptr},
        {&without, nullptr, true, "1"},
        {&missing, nullptr, true, "1"},
        {&without, "0", false, "0"},
    };
    for (const Choice& choice : choices) {
        const char* before = std::getenv(choice.variable);
        const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
        for (const Case& c : cases) {
            if (c.preset) ::setenv(choice.variable, c.preset, 1);
            else ::unsetenv(choice.variable);
            // A folder with a render node leaves the variable unset; no render node, or no folder
            // at all, sets it to "1"; a value the user set stays as it was.
            EXPECT_EQ(choice.choose(*c.dri), c.set_here) << choice.variable << " " << c.dri->string();
            const char* now = std::getenv(choice.variable);
            EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt,
                      c.after ? std::optional<std::string>(c.after) : std::nullopt)
                << choice.variable << " " << c.dri->string();
        }
        if (saved) ::setenv(choice.variable, saved->c_str(), 1);
        else ::unsetenv(choice.variable);
    }
}

}  // namespace
