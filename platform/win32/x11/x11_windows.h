#pragma once
// Other programs' top-level windows on the X server, read in one batch: the window manager's
// client list in stacking order with the mapped override-redirect children of the root above it
// (the root window's children when no EWMH window manager runs),
// each window's frame rectangle, map state, minimised state, workspace, window type and WM_CLASS.
//
// One XCB connection for the life of the object. A reading sends every request at once and then
// collects the replies, so it costs two round trips to the server however many windows there
// are (three when a window manager has died and left its client list behind, and one more per
// level of a frame's nesting while another client's override-redirect window is mapped).
//
// The connection also asks to be told of every change that could alter a reading: properties
// and children of the root window (the window manager's lists, the current workspace, frames
// mapped, moved or restacked), and properties and structure of each window read. While no such
// event has come in since the last reading, `snapshot` answers that reading again without asking
// the server; a steady desktop thus costs no round trip at all. It reads afresh at least every
// `kMaxReuse` answers all the same.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win32/types.h"
#include "src/common/result.h"

struct xcb_connection_t;

namespace ori::win32::x11 {

struct ForeignWindow {
    std::uint32_t xid = 0;
    Rect frame;           // outer rectangle with the window manager's frame, root coordinates
    Rect client;          // the client area, root coordinates
    // Mapped by its client (it may still be unviewable, or unmapped by the window manager for
    // another workspace).
    bool mapped = false;
    bool minimised = false;
    // The workspace it lives on is not the current one (a sticky window lives on every one).
    bool other_workspace = false;
    // A window type other than normal or dialog: desktop, dock, toolbar, menu, splash, ...
    bool auxiliary = false;
    std::string class_name;  // the class part of WM_CLASS, as UTF-8
};

class X11Windows {
public:
    // Connects to `display` (null: $DISPLAY).
    static Result<std::unique_ptr<X11Windows>> connect(const char* display = nullptr);
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    // The top-level windows of every other process, topmost first. Windows of this process
    // (by _NET_WM_PID and WM_CLIENT_MACHINE) are left out. Fails only when the connection broke.
    Result<std::vector<ForeignWindow>> snapshot();
    // Whether the last reading found an EWMH window manager.
    bool window_manager_seen() const;
    // How many times the server was read (for tests and measurements).
    unsigned long readings() const;

    static constexpr unsigned kMaxReuse = 15;

private:
    X11Windows() = default;
    struct Atoms;
    mutable std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::unique_ptr<Atoms> atoms_;
    std::string hostname_;
    std::uint32_t pid_ = 0;
    bool wm_seen_ = false;

    // The last reading, and the sequence number of its first request: an event numbered from
    // there on may report a change that the reading did not see.
    std::optional<std::vector<ForeignWindow>> last_;
    std::uint32_t last_first_request_ = 0;
    unsigned reuses_ = 0;
    unsigned long readings_ = 0;

    struct Pending;
    bool changed_since_last_reading();
    Result<std::vector<ForeignWindow>> read();
    // Reads `managed` (the window manager's clients, or every child of the root without one)
    // and keeps of `override_redirect_candidates` the mapped override-redirect windows, which it
    // lists above the others; of those, the window manager's own (made by the client of its
    // check window `wm_check`) and the frames holding a managed window are not another
    // program's. Both lists bottom to top; the answer is topmost first.
    std::vector<ForeignWindow> collect(const std::vector<std::uint32_t>& managed,
                                       const std::vector<std::uint32_t>& override_redirect_candidates,
                                       std::optional<std::uint32_t> wm_check,
                                       std::optional<std::uint32_t> current_desktop);
    // The children of the root that hold one of `clients` further down.
    std::unordered_set<std::uint32_t> frames_holding(const std::vector<std::uint32_t>& clients);
    static constexpr int kMaxFrameDepth = 8;
};

}  // namespace ori::win32::x11
