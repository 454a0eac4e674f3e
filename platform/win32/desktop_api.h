#pragma once
// The Windows user-interface calls (user32, gdi32), the DWM cloaked query and
// SHQueryUserNotificationState, as one interface. Names follow the Windows calls in snake_case;
// arguments, results and error codes mean what they mean on Windows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace ori::win32 {

// Window-style indexes and bits.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr LongPtr WS_POPUP = 0x80000000LL;
inline constexpr LongPtr WS_CHILD = 0x40000000LL;
inline constexpr LongPtr WS_VISIBLE = 0x10000000LL;
inline constexpr LongPtr WS_CAPTION = 0x00C00000LL;
inline constexpr LongPtr WS_THICKFRAME = 0x00040000LL;
inline constexpr LongPtr WS_EX_DLGMODALFRAME = 0x00000001LL;
inline constexpr LongPtr WS_EX_TOOLWINDOW = 0x00000080LL;
inline constexpr LongPtr WS_EX_WINDOWEDGE = 0x00000100LL;
inline constexpr LongPtr WS_EX_CLIENTEDGE = 0x00000200LL;

// SetWindowPos flags.
inline constexpr unsigned SWP_NOSIZE = 0x0001;
inline constexpr unsigned SWP_NOMOVE = 0x0002;
inline constexpr unsigned SWP_NOZORDER = 0x0004;
inline constexpr unsigned SWP_NOACTIVATE = 0x0010;
inline constexpr unsigned SWP_FRAMECHANGED = 0x0020;
inline constexpr unsigned SWP_SHOWWINDOW = 0x0040;
inline constexpr unsigned SWP_HIDEWINDOW = 0x0080;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// GetWindow commands.
inline constexpr unsigned GW_HWNDNEXT = 2;
inline constexpr unsigned GW_CHILD = 5;

// RedrawWindow flags.
inline constexpr unsigned RDW_INVALIDATE = 0x0001;
inline constexpr unsigned RDW_ERASE = 0x0004;
inline constexpr unsigned RDW_ALLCHILDREN = 0x0080;
inline constexpr unsigned RDW_UPDATENOW = 0x0100;

// SendMessageTimeout flags.
inline constexpr unsigned SMTO_ABORTIFHUNG = 0x0002;

inline constexpr unsigned MONITOR_DEFAULTTONEAREST = 2;
inline constexpr Dword DWMWA_CLOAKED = 14;
inline constexpr int QUNS_NOT_PRESENT = 1;
inline constexpr int QUNS_ACCEPTS_NOTIFICATIONS = 5;
inline constexpr DpiContext DPI_AWARENESS_CONTEXT_UNAWARE = -1;
inline constexpr DpiContext DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;

// Region results of SetWindowRgn: non-zero on success.
using EnumWindowsProc = std::function<Bool(Hwnd)>;

class DesktopApi {
public:
    virtual ~DesktopApi() = default;

    // FindWindowW / FindWindowExW. An empty optional means NULL for the class or title.
    virtual Hwnd find_window(const std::optional<std::u16string>& class_name,
                             const std::optional<std::u16string>& title) = 0;
    virtual Hwnd find_window_ex(Hwnd parent, Hwnd child_after, const std::optional<std::u16string>& class_name,
                                const std::optional<std::u16string>& title) = 0;

    // SendMessageTimeoutW; returns 0 on failure or time-out (then GetLastError tells why).
    virtual Lresult send_message_timeout(Hwnd window, unsigned message, Wparam wparam, Lparam lparam,
                                         unsigned flags, unsigned timeout_ms, std::uintptr_t* result) = 0;

    virtual Hwnd set_parent(Hwnd child, Hwnd new_parent) = 0;
    virtual Hwnd get_parent(Hwnd window) = 0;
    virtual LongPtr get_window_long_ptr(Hwnd window, int index) = 0;
    virtual LongPtr set_window_long_ptr(Hwnd window, int index, LongPtr value) = 0;
    virtual Bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, unsigned flags) = 0;
    virtual Hrgn create_rect_rgn(int left, int top, int right, int bottom) = 0;
    virtual int set_window_rgn(Hwnd window, Hrgn region, Bool redraw) = 0;
    virtual Bool redraw_window(Hwnd window, const Rect* update, Hrgn region, unsigned flags) = 0;
    virtual Bool show_window(Hwnd window, int command) = 0;
    // GetClassNameW: copies at most max_count - 1 units and a NUL; returns the units copied, 0 on failure.
    virtual int get_class_name(Hwnd window, char16_t* buffer, int max_count) = 0;
    virtual Hwnd get_window(Hwnd window, unsigned command) = 0;
    virtual Bool is_window(Hwnd window) = 0;
    virtual Bool is_window_visible(Hwnd window) = 0;
    // EnumWindows over top-level windows in Z order, topmost first. Returns FALSE on failure.
    virtual Bool enum_windows(const EnumWindowsProc& callback) = 0;
    virtual Bool get_window_rect(Hwnd window, Rect* rect) = 0;
    virtual Bool get_client_rect(Hwnd window, Rect* rect) = 0;
    virtual Bool client_to_screen(Hwnd window, Point* point) = 0;
    virtual unsigned get_dpi_for_window(Hwnd window) = 0;
    virtual DpiContext set_thread_dpi_awareness_context(DpiContext context) = 0;
    virtual Hmonitor monitor_from_point(Point point, unsigned flags) = 0;
    virtual Bool get_monitor_info(Hmonitor monitor, MonitorInfo* info) = 0;
    virtual void set_last_error(Dword code) = 0;
    virtual Dword get_last_error() = 0;
    // DwmGetWindowAttribute.
    virtual Hresult dwm_get_window_attribute(Hwnd window, Dword attribute, void* value, Dword size) = 0;
    // SHQueryUserNotificationState.
    virtual Hresult sh_query_user_notification_state(int* state) = 0;
};

// Windows error text: the system's message, a blank and the code as "(0x8007XXXX)"; the code
// alone when the system has no message for it. Win32 codes are shown as HRESULTs.
std::string windows_error_text(Dword win32_code);
// The system's message text for a code, without a line end; empty when there is none.
std::string_view system_message(Hresult hr);
std::string hresult_text(Hresult hr);
// "0x" and eight upper-case hexadecimal digits.
std::string hresult_hex(Hresult hr);

}  // namespace ori::win32
