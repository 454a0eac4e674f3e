#pragma once
// The desktop of a real X11 session behind the Windows user-interface calls.
//
// Two kinds of window answer here:
// - the program's own windows and the desktop layer they are attached to (Progman, WorkerW,
//   SHELLDLL_DefView) live in the desktop model of simulated/, exactly as before: the shell
//   registers its windows there and the model moves, shows and re-parents the real ones;
// - every other program's top-level window comes from the X server: the window manager's client
//   list in stacking order, below the mapped override-redirect children of the root (the root
//   window's children without a window manager), the frame rectangle,
//   mapped and not minimised as visible, another workspace as cloaked (DWM_CLOAKED_SHELL),
//   WM_CLASS as the class name, and window types other than normal and dialog (desktop, dock,
//   toolbar, menu, ...) as WS_EX_TOOLWINDOW. Their handles are the X window ids with bit 32 set,
//   so they never meet a model handle. They can be looked at, not changed: calls that would
//   move, show, re-parent or message them fail with ERROR_ACCESS_DENIED.
//
// EnumWindows lists other programs' windows topmost first, then the model's top-level windows;
// the per-window queries that follow answer from that listing. The listing is a reading of the
// X server (all requests pipelined), or the previous one while the server has reported no change
// since (see X11Windows).
//
// Monitors are the live ones: before every MonitorFromPoint, GetMonitorInfoW and GetWindowRect of
// a model window, the monitor source is asked, and a changed layout is carried into the model
// (the desktop layer follows the new virtual screen).
//
// SHQueryUserNotificationState answers QUNS_NOT_PRESENT while the session's screen saver runs,
// the session is locked, or another session has the seat (see SessionPresence).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/shell/native_host.h"
#include "platform/shell/shell.h"
#include "platform/win32/desktop_api.h"
#include "platform/win32/simulated/desktop.h"
#include "platform/win32/x11/session_presence.h"
#include "platform/win32/x11/x11_windows.h"
#include "src/common/result.h"

namespace ori::win32::x11 {

class X11Desktop final : public DesktopApi, public shell::NativeWindowHost {
public:
    using MonitorSource = std::function<std::optional<std::vector<shell::Monitor>>()>;

    // Connects to `display` (null: $DISPLAY); the model starts with `monitors` and Explorer.
    static Result<std::unique_ptr<X11Desktop>> open(const std::vector<shell::Monitor>& monitors,
                                                    const char* display = nullptr);
    ~X11Desktop() override;

    // Where the live monitor list comes from (the shell's list). Nothing: the list of `open`.
    void set_monitor_source(MonitorSource source);
    // The model of the program's own windows and the desktop layer.
    sim::SimulatedDesktop& own_windows() { return *own_; }

    static constexpr bool is_foreign(Hwnd window) { return (window >> 32) == 1; }
    static constexpr Hwnd foreign_handle(std::uint32_t xid) { return (Hwnd{1} << 32) | xid; }

    // ---- DesktopApi ----
    Hwnd find_window(const std::optional<std::u16string>& class_name,
                     const std::optional<std::u16string>& title) override;
    Hwnd find_window_ex(Hwnd parent, Hwnd child_after, const std::optional<std::u16string>& class_name,
                        const std::optional<std::u16string>& title) override;
    Lresult send_message_timeout(Hwnd window, unsigned message, Wparam wparam, Lparam lparam, unsigned flags,
                                 unsigned timeout_ms, std::uintptr_t* result) override;
    Hwnd set_parent(Hwnd child, Hwnd new_parent) override;
    Hwnd get_parent(Hwnd window) override;
    LongPtr get_window_long_ptr(Hwnd window, int index) override;
    LongPtr set_window_long_ptr(Hwnd window, int index, LongPtr value) override;
    Bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, unsigned flags) override;
    Hrgn create_rect_rgn(int left, int top, int right, int bottom) override;
    int set_window_rgn(Hwnd window, Hrgn region, Bool redraw) override;
    Bool redraw_window(Hwnd window, const Rect* update, Hrgn region, unsigned flags) override;
    Bool show_window(Hwnd window, int command) override;
    int get_class_name(Hwnd window, char16_t* buffer, int max_count) override;
    Hwnd get_window(Hwnd window, unsigned command) override;
    Bool is_window(Hwnd window) override;
    Bool is_window_visible(Hwnd window) override;
    Bool enum_windows(const EnumWindowsProc& callback) override;
    Bool get_window_rect(Hwnd window, Rect* rect) override;
    Bool get_client_rect(Hwnd window, Rect* rect) override;
    Bool client_to_screen(Hwnd window, Point* point) override;
    unsigned get_dpi_for_window(Hwnd window) override;
    DpiContext set_thread_dpi_awareness_context(DpiContext context) override;
    Hmonitor monitor_from_point(Point point, unsigned flags) override;
    Bool get_monitor_info(Hmonitor monitor, MonitorInfo* info) override;
    void set_last_error(Dword code) override;
    Dword get_last_error() override;
    Hresult dwm_get_window_attribute(Hwnd window, Dword attribute, void* value, Dword size) override;
    Hresult sh_query_user_notification_state(int* state) override;

    // ---- NativeWindowHost: the shell's windows go into the model ----
    Hwnd register_window(const std::string& label, const Rect& frame, const Rect& client_inset, bool visible,
                         shell::NativeWindowSink* sink) override;
    void update_window(Hwnd window, const Rect& frame, bool visible) override;
    void unregister_window(Hwnd window) override;

private:
    X11Desktop(std::unique_ptr<X11Windows> x, std::unique_ptr<sim::SimulatedDesktop> own,
               std::vector<shell::Monitor> monitors);
    // The window of the last reading; ERROR_INVALID_WINDOW_HANDLE when it is not there.
    std::optional<ForeignWindow> foreign(Hwnd window);
    template <class T>
    T refuse(Dword code, T answer);
    void refresh_monitors();

    std::unique_ptr<X11Windows> x_;
    std::unique_ptr<sim::SimulatedDesktop> own_;
    std::unique_ptr<SessionPresence> presence_;

    std::mutex foreign_mutex_;
    std::unordered_map<Hwnd, ForeignWindow> foreign_;

    std::mutex monitor_mutex_;
    MonitorSource source_;
    std::vector<shell::Monitor> applied_;
};

}  // namespace ori::win32::x11
