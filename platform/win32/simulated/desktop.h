#pragma once
// An in-memory model of the Windows desktop window tree: top-level and child windows with their
// classes, titles, styles, Z order, rectangles, visibility, cloaking, DPI and regions; monitors;
// the per-thread last-error code and DPI awareness context; Explorer's desktop windows (Progman,
// SHELLDLL_DefView, WorkerW) and its reaction to the message 0x052C; and faults on request.
//
// The shell registers its own windows here (NativeWindowHost) and gets a handle back; whenever
// the model moves, sizes, shows, hides or re-parents one of them, the window's sink is told, so
// the real window follows.
//
// Coordinates: a window's position is kept relative to its parent's client area, as Windows
// does, so moving a parent moves its children; every query answers in screen coordinates where
// Windows does. All members are thread-safe. Sinks are called without the model's lock held, in
// the order of the changes, and may call back into the model.
//
// The real program uses `with_explorer_desktop` (or `install_explorer_desktop` on a desktop that
// already exists): a Progman window over the virtual screen holding SHELLDLL_DefView, which on
// the first 0x052C moves the icon view into a top-level WorkerW and opens the wallpaper layer
// WorkerW right after it, as Windows 10 and 11 Explorer do.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/shell/native_host.h"
#include "platform/shell/shell.h"
#include "platform/win32/desktop_api.h"

namespace ori::win32::sim {

// SetWindowPos insert-after values.
inline constexpr Hwnd kHwndBottom = 1;
// Windows' own handle of the desktop window, the parent of every top-level window.
inline constexpr Hwnd kDesktopWindow = 0x10010;
inline constexpr unsigned kMsgSpawnWorker = 0x052C;
inline constexpr unsigned MONITOR_DEFAULTTONULL = 0;
inline constexpr unsigned MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr Dword MONITORINFOF_PRIMARY = 1;
inline constexpr Dword DWM_CLOAKED_APP = 1;
inline constexpr Dword DWM_CLOAKED_SHELL = 2;
inline constexpr Hresult E_HANDLE = static_cast<Hresult>(0x80070006u);
inline constexpr Dword ERROR_INVALID_MONITOR_HANDLE = 1461;
inline constexpr Dword ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr int QUNS_BUSY = 2;
inline constexpr int QUNS_RUNNING_D3D_FULL_SCREEN = 3;
inline constexpr int QUNS_PRESENTATION_MODE = 4;
inline constexpr DpiContext DPI_AWARENESS_CONTEXT_SYSTEM_AWARE = -2;
inline constexpr DpiContext DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE = -3;
inline constexpr DpiContext DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED = -5;

// Class names used by the model.
inline constexpr const char16_t* kProgmanClass = u"Progman";
inline constexpr const char16_t* kDefViewClass = u"SHELLDLL_DefView";
inline constexpr const char16_t* kWorkerWClass = u"WorkerW";
// The shell's windows and the web view's host windows inside them.
inline constexpr const char16_t* kShellWindowClass = u"Oriselle.ShellWindow";
inline constexpr const char16_t* kWebViewHostClass = u"Oriselle.WebViewHost";
inline constexpr const char16_t* kWebViewRenderClass = u"Chrome_RenderWidgetHostHWND";

// What a new window looks like. `rect` is relative to the parent's client area (screen
// coordinates for a top-level window).
struct WindowOptions {
    std::u16string class_name;
    std::u16string title;
    Hwnd parent = 0;  // 0: top-level
    Rect rect;
    Rect client_inset;  // frame thickness: left, top, right, bottom
    LongPtr style = WS_POPUP;
    LongPtr ex_style = 0;
    bool visible = true;  // sets WS_VISIBLE
    Dword cloaked = 0;    // DWMWA_CLOAKED value
    unsigned dpi = 96;
    // Z order among the siblings: at the top (default), at the bottom, or right below `after`.
    bool at_bottom = false;
    Hwnd after = 0;
};

// One monitor. `work` defaults to the monitor rectangle.
struct MonitorSpec {
    Rect rect;
    std::optional<Rect> work;
    bool primary = false;
    unsigned dpi = 96;
    std::string device_name;  // e.g. "\\.\DISPLAY1"
};

// Explorer's desktop windows as they are now; 0 for a window that does not exist (yet).
struct ExplorerWindows {
    Hwnd progman = 0;
    Hwnd defview = 0;
    Hwnd icon_host = 0;  // the window that holds SHELLDLL_DefView
    Hwnd layer = 0;      // the WorkerW behind the icons (form A or B/C)
};

enum class ExplorerForm {
    // Progman holds SHELLDLL_DefView and, after it, a WorkerW (form A).
    WorkerBesideDefView,
    // Progman holds SHELLDLL_DefView; 0x052C moves it into a top-level WorkerW (the icon host)
    // and opens a second top-level WorkerW right after that one (form B/C).
    WorkerAfterIconHost,
    // Progman holds SHELLDLL_DefView and no WorkerW ever appears (fallback).
    DefViewOnly,
};

struct ExplorerOptions {
    ExplorerForm form = ExplorerForm::WorkerBesideDefView;
    // The layer appears with the n-th 0x052C Progman receives; 0: it exists from the start.
    int layer_after_messages = 0;
    // Form A: windows of other classes between SHELLDLL_DefView and the WorkerW.
    unsigned siblings_before_worker = 0;
    // Desktop rectangle; defaults to the union of the monitors (1920x1080 without monitors).
    std::optional<Rect> rect;
};

// SetParent answering NULL.
struct SetParentFault {
    Dword last_error = 0;          // the code SetParent leaves as the thread's last error
    bool reparent_anyway = false;  // whether the window is re-parented despite the NULL answer
    // Only windows created while their thread was DPI-aware are refused (a DPI-unaware rebuild
    // then succeeds).
    bool only_dpi_aware_windows = false;
    int times = -1;  // how many calls it hits; -1: every call
};

// Calls that can be made to fail for one window (0 = every window).
enum class FailingCall { GetWindowRect, GetClientRect, ClientToScreen, SetWindowPos, GetClassName, DwmGetWindowAttribute };

struct MessageRecord {
    Hwnd window;
    unsigned message;
    Wparam wparam;
    Lparam lparam;
    unsigned flags;
    unsigned timeout_ms;
    bool result_requested;
    Dword last_error_before;  // the calling thread's last error when the call was made
    Lresult answer;
};

struct WindowPosRecord {
    Hwnd window;
    Hwnd insert_after;
    int x, y, cx, cy;
    unsigned flags;
    Bool answer;
};

struct RedrawRecord {
    Hwnd window;
    std::optional<Rect> update;
    Hrgn region;
    unsigned flags;
};

struct RegionRecord {
    Hwnd window;
    Hrgn region;
    std::optional<Rect> rect;  // the region's rectangle, none for NULL
    Bool redraw;
};

struct SetParentRecord {
    Hwnd child;
    Hwnd new_parent;
    Hwnd answer;
    Dword last_error_before;
    Dword last_error_after;
};

// Every DesktopApi call in order, by its Windows name ("SetLastError", "SendMessageTimeoutW", ...).
struct ApiCall {
    std::string name;
    Hwnd window = 0;
    std::int64_t value = 0;  // the first notable argument (code, index, command, ...)
    std::thread::id thread;
};

// The state a registered shell window was last told.
struct NativeState {
    Rect screen_rect;
    bool visible = false;
    bool in_desktop_layer = false;
    bool operator==(const NativeState&) const = default;
};

class SimulatedDesktop final : public DesktopApi, public shell::NativeWindowHost {
public:
    SimulatedDesktop();
    ~SimulatedDesktop() override;
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    // The desktop the real program runs on: the shell's monitors and Explorer in form B/C.
    static std::unique_ptr<SimulatedDesktop> with_explorer_desktop(const std::vector<shell::Monitor>& monitors);
    // The same on this desktop: replaces the monitors and adds Explorer when it is missing.
    void install_explorer_desktop(const std::vector<shell::Monitor>& monitors);

    // ---- monitors ----
    Hmonitor add_monitor(const MonitorSpec& spec);
    // Replaces every monitor with the shell's list (physical pixels; dpi = 96 x scale factor).
    void set_monitors(const std::vector<shell::Monitor>& monitors);
    void clear_monitors();
    std::vector<Hmonitor> monitors() const;

    // ---- windows ----
    Hwnd create_window(const WindowOptions& options);
    // Destroys a window with all its descendants.
    void destroy_window(Hwnd window);
    // Moves a window (rectangle relative to its parent's client area).
    void move_window(Hwnd window, const Rect& rect);
    void set_visible(Hwnd window, bool visible);
    void set_cloaked(Hwnd window, Dword cloaked);
    void set_client_inset(Hwnd window, const Rect& inset);
    void set_window_dpi(Hwnd window, unsigned dpi);
    // A window of another application covering `screen_rect`.
    Hwnd add_application_window(const std::u16string& class_name, const Rect& screen_rect, LongPtr ex_style = 0,
                                bool visible = true, Dword cloaked = 0);

    // ---- Explorer ----
    ExplorerWindows add_explorer(const ExplorerOptions& options = {});
    // Removes Progman and every WorkerW / SHELLDLL_DefView of Explorer.
    void remove_explorer();
    ExplorerWindows explorer() const;
    // A hung Explorer: messages to Progman time out (ERROR_TIMEOUT) and have no effect.
    void set_explorer_hung(bool hung);
    // Messages to Progman fail with this code (0 clears); they have no effect.
    void fail_messages(Dword code);
    int messages_received_by_progman() const;

    // ---- faults ----
    void fail_set_parent(const SetParentFault& fault);
    void clear_set_parent_fault();
    void fail_call(FailingCall call, Hwnd window, Dword code);
    void clear_call_fault(FailingCall call, Hwnd window);
    // GetMonitorInfoW fails for this monitor (0 = every monitor).
    void fail_get_monitor_info(Hmonitor monitor, bool fail = true);
    // EnumWindows reports `count` windows and then fails with `code`; -1 clears.
    void fail_enum_windows_after(int count, Dword code = ERROR_INVALID_PARAMETER);
    void set_notification_state(int state);
    void lock_workstation(bool locked);
    // SHQueryUserNotificationState fails with `hr` (S_OK clears).
    void fail_notification_state(Hresult hr);

    // ---- inspection ----
    struct WindowInfo {
        Hwnd hwnd = 0;
        std::u16string class_name;
        std::u16string title;
        Hwnd parent = 0;  // 0 for a top-level window
        Rect screen_rect;
        Rect client_inset;
        LongPtr style = 0;
        LongPtr ex_style = 0;
        bool visible = false;  // WS_VISIBLE of the window itself
        Dword cloaked = 0;
        unsigned dpi = 96;
        std::optional<Rect> region;  // window coordinates
        std::optional<DpiContext> created_with_context;  // shell windows: the creating thread's context
        std::string label;  // shell windows: their label
    };
    std::optional<WindowInfo> window_info(Hwnd window) const;
    // Children in Z order (topmost first); 0 gives the top-level windows.
    std::vector<Hwnd> children(Hwnd parent) const;
    bool is_descendant_of(Hwnd window, Hwnd ancestor) const;
    // The handle a shell window got for its label (0 when none).
    Hwnd window_for_label(const std::string& label) const;
    // What the sink of a shell window was last told (or its registered state).
    std::optional<NativeState> native_state(Hwnd window) const;
    DpiContext thread_dpi_context(std::thread::id thread) const;

    std::vector<MessageRecord> messages() const;
    std::vector<WindowPosRecord> window_pos_calls() const;
    std::vector<RedrawRecord> redraw_calls() const;
    std::vector<RegionRecord> region_calls() const;
    std::vector<SetParentRecord> set_parent_calls() const;
    std::vector<ApiCall> calls() const;
    void clear_records();
    // Whether calls are recorded at all (on by default; a program that only uses the model as
    // its desktop turns it off).
    void set_recording(bool on);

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

    // ---- NativeWindowHost ----
    // The window is created in the calling thread's DPI awareness context: DPI-unaware windows
    // report 96 dpi, aware ones the dpi of the monitor they lie on.
    Hwnd register_window(const std::string& label, const Rect& frame, const Rect& client_inset, bool visible,
                         shell::NativeWindowSink* sink) override;
    void update_window(Hwnd window, const Rect& frame, bool visible) override;
    void unregister_window(Hwnd window) override;

private:
    struct Model;
    std::unique_ptr<Model> m_;
    mutable std::mutex mutex_;
    std::mutex delivery_mutex_;

    void deliver();
};

}  // namespace ori::win32::sim
