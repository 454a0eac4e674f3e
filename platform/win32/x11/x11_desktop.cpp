// The X11 session's desktop: other programs' windows from the X server, the program's own in the
// desktop model, live monitors, and the user's presence.
#include "platform/win32/x11/x11_desktop.h"

#include <algorithm>

#include "src/common/utf.h"

namespace ori::win32::x11 {

namespace {
// Reported as the DWMWA_CLOAKED value for foreign windows on another workspace.
constexpr Dword kCloakedByShell = 2;  // DWM_CLOAKED_SHELL: on another virtual desktop
// The handle error is returned directly as an HRESULT, because the DWM call reports through its
// result.
constexpr Hresult kInvalidHandle = static_cast<Hresult>(0x80070006u);  // E_HANDLE
// Reported for every known foreign window, because no scale is read for them.
constexpr unsigned kDefaultDpi = 96;
}  // namespace

Result<std::unique_ptr<X11Desktop>> X11Desktop::open(const std::vector<shell::Monitor>& monitors,
                                                     const char* display) {
    auto x = X11Windows::connect(display);
    if (!x) return fail(x.error());
    auto own = sim::SimulatedDesktop::with_explorer_desktop(monitors);
    // The records are for tests of the model; here they would only grow.
    own->set_recording(false);  // the records are for tests of the model; here they would only grow
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(*x), std::move(own), monitors));
}

X11Desktop::X11Desktop(std::unique_ptr<X11Windows> x, std::unique_ptr<sim::SimulatedDesktop> own,
                       std::vector<shell::Monitor> monitors)
    : x_(std::move(x)),
      own_(std::move(own)),
      presence_(std::make_unique<SessionPresence>()),
      applied_(std::move(monitors)) {}

X11Desktop::~X11Desktop() = default;

void X11Desktop::set_monitor_source(MonitorSource source) {
    std::lock_guard lock(monitor_mutex_);
    source_ = std::move(source);
}

// The source is copied under the lock and then called outside it, so a slow source does not block
// the other monitor calls. An unchanged list does not reinstall the desktop.
void X11Desktop::refresh_monitors() {
    MonitorSource source;
    {
        std::lock_guard lock(monitor_mutex_);
        source = source_;
    }
    if (!source) return;
    auto list = source();
    if (!list) return;
    std::lock_guard lock(monitor_mutex_);
    if (*list == applied_) return;
    applied_ = *list;
    own_->install_explorer_desktop(applied_);
}

// Returns a copy, so the caller never holds a reference into foreign_ after the lock is released.
// A miss sets ERROR_INVALID_WINDOW_HANDLE.
std::optional<ForeignWindow> X11Desktop::foreign(Hwnd window) {
    {
        std::lock_guard lock(foreign_mutex_);
        if (auto it = foreign_.find(window); it != foreign_.end()) return it->second;
    }
    own_->set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
}

// Sets the model's last error and hands back the failure value in one expression.
template <class T>
T X11Desktop::refuse(Dword code, T answer) {
    own_->set_last_error(code);
    return answer;
}

// ---- lookup: class and title searches cover the model, whose windows the program looks for ----

Hwnd X11Desktop::find_window(const std::optional<std::u16string>& class_name,
                             const std::optional<std::u16string>& title) {
    return own_->find_window(class_name, title);
}

Hwnd X11Desktop::find_window_ex(Hwnd parent, Hwnd child_after, const std::optional<std::u16string>& class_name,
                                const std::optional<std::u16string>& title) {
    if (is_foreign(parent)) {
        (void)foreign(parent);  // their child windows are not read
        return 0;
    }
    if (is_foreign(child_after)) return refuse(ERROR_INVALID_WINDOW_HANDLE, Hwnd{0});
    return own_->find_window_ex(parent, child_after, class_name, title);
}

// ---- changes: only to the program's own windows ----

Lresult X11Desktop::send_message_timeout(Hwnd window, unsigned message, Wparam wparam, Lparam lparam, unsigned flags,
                                         unsigned timeout_ms, std::uintptr_t* result) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, Lresult{0});
    return own_->send_message_timeout(window, message, wparam, lparam, flags, timeout_ms, result);
}

Hwnd X11Desktop::set_parent(Hwnd child, Hwnd new_parent) {
    if (is_foreign(child) || is_foreign(new_parent)) return refuse(ERROR_ACCESS_DENIED, Hwnd{0});
    return own_->set_parent(child, new_parent);
}

LongPtr X11Desktop::set_window_long_ptr(Hwnd window, int index, LongPtr value) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, LongPtr{0});
    return own_->set_window_long_ptr(window, index, value);
}

Bool X11Desktop::set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, unsigned flags) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, Bool{0});
    // A foreign window cannot be an anchor in the model's order, so the window goes to the top
    // instead.
    return own_->set_window_pos(window, is_foreign(insert_after) ? kHwndTop : insert_after, x, y, cx, cy, flags);
}

Hrgn X11Desktop::create_rect_rgn(int left, int top, int right, int bottom) {
    return own_->create_rect_rgn(left, top, right, bottom);
}

int X11Desktop::set_window_rgn(Hwnd window, Hrgn region, Bool redraw) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, 0);
    return own_->set_window_rgn(window, region, redraw);
}

Bool X11Desktop::redraw_window(Hwnd window, const Rect* update, Hrgn region, unsigned flags) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, Bool{0});
    return own_->redraw_window(window, update, region, flags);
}

Bool X11Desktop::show_window(Hwnd window, int command) {
    if (is_foreign(window)) return refuse(ERROR_ACCESS_DENIED, Bool{0});
    return own_->show_window(window, command);
}

DpiContext X11Desktop::set_thread_dpi_awareness_context(DpiContext context) {
    return own_->set_thread_dpi_awareness_context(context);
}

// ---- queries ----

Hwnd X11Desktop::get_parent(Hwnd window) {
    if (is_foreign(window)) return Hwnd{0};  // a top-level window without a known owner
    return own_->get_parent(window);
}

LongPtr X11Desktop::get_window_long_ptr(Hwnd window, int index) {
    if (!is_foreign(window)) return own_->get_window_long_ptr(window, index);
    auto w = foreign(window);
    if (!w) return 0;
    // Auxiliary windows report WS_EX_TOOLWINDOW; other extended-style bits are never set.
    if (index == GWL_EXSTYLE) return w->auxiliary ? WS_EX_TOOLWINDOW : 0;
    if (index == GWL_STYLE) {
        // A frame that differs from the client area means a decoration, reported as caption plus
        // thick frame; otherwise the window counts as a popup.
        const bool framed = w->frame != w->client;
        LongPtr style = framed ? (WS_CAPTION | WS_THICKFRAME) : WS_POPUP;
        return (w->mapped && !w->minimised) ? (style | WS_VISIBLE) : style;
    }
    return refuse(ERROR_INVALID_PARAMETER, LongPtr{0});
}

int X11Desktop::get_class_name(Hwnd window, char16_t* buffer, int max_count) {
    if (!is_foreign(window)) return own_->get_class_name(window, buffer, max_count);
    auto w = foreign(window);
    if (!w) return 0;
    if (!buffer || max_count <= 0) return refuse(ERROR_INVALID_PARAMETER, 0);
    std::u16string name = utf8_to_utf16(w->class_name);
    // Truncates so that the terminator fits. For example, a class "XTerm" with max_count 3 copies
    // "XT" and returns 2.
    int n = std::min(static_cast<int>(name.size()), max_count - 1);
    std::copy_n(name.begin(), n, buffer);
    buffer[n] = u'\0';
    return n;
}

Hwnd X11Desktop::get_window(Hwnd window, unsigned command) {
    if (!is_foreign(window)) return own_->get_window(window, command);
    (void)foreign(window);  // the reading keeps no window tree of theirs
    return 0;
}

Bool X11Desktop::is_window(Hwnd window) {
    if (!is_foreign(window)) return own_->is_window(window);
    std::lock_guard lock(foreign_mutex_);
    return foreign_.count(window) ? 1 : 0;
}

Bool X11Desktop::is_window_visible(Hwnd window) {
    if (!is_foreign(window)) return own_->is_window_visible(window);
    std::lock_guard lock(foreign_mutex_);
    auto it = foreign_.find(window);
    return it != foreign_.end() && it->second.mapped && !it->second.minimised ? 1 : 0;
}

Bool X11Desktop::enum_windows(const EnumWindowsProc& callback) {
    // Each successful snapshot replaces the foreign table as a whole, so windows gone since the
    // last reading stop being valid handles.
    auto reading = x_->snapshot();
    std::vector<Hwnd> order;
    if (reading) {
        std::unordered_map<Hwnd, ForeignWindow> fresh;
        for (auto& w : *reading) {
            Hwnd h = foreign_handle(w.xid);
            order.push_back(h);
            fresh.emplace(h, std::move(w));
        }
        std::lock_guard lock(foreign_mutex_);
        foreign_ = std::move(fresh);
    }
    for (Hwnd h : order)
        if (!callback(h)) return 0;
    Bool own = own_->enum_windows(callback);
    // When the snapshot fails, the old table is kept and no foreign window is listed. The own
    // windows are still enumerated, but the call reports failure.
    if (!reading) return refuse(ERROR_INVALID_HANDLE, Bool{0});
    return own;
}

Bool X11Desktop::get_window_rect(Hwnd window, Rect* rect) {
    if (!is_foreign(window)) {
        // The layer rectangle follows the monitors as they are now.
        refresh_monitors();
        return own_->get_window_rect(window, rect);
    }
    auto w = foreign(window);
    if (!w) return 0;
    if (!rect) return refuse(ERROR_INVALID_PARAMETER, Bool{0});
    *rect = w->frame;
    return 1;
}

Bool X11Desktop::get_client_rect(Hwnd window, Rect* rect) {
    if (!is_foreign(window)) return own_->get_client_rect(window, rect);
    auto w = foreign(window);
    if (!w) return 0;
    if (!rect) return refuse(ERROR_INVALID_PARAMETER, Bool{0});
    *rect = {0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    return 1;
}

Bool X11Desktop::client_to_screen(Hwnd window, Point* point) {
    if (!is_foreign(window)) return own_->client_to_screen(window, point);
    auto w = foreign(window);
    if (!w) return 0;
    if (!point) return refuse(ERROR_INVALID_PARAMETER, Bool{0});
    // Moves the point by the client area's screen origin; no scaling is applied.
    point->x += w->client.left;
    point->y += w->client.top;
    return 1;
}

unsigned X11Desktop::get_dpi_for_window(Hwnd window) {
    if (!is_foreign(window)) return own_->get_dpi_for_window(window);
    return foreign(window) ? kDefaultDpi : 0;
}

Hmonitor X11Desktop::monitor_from_point(Point point, unsigned flags) {
    refresh_monitors();
    return own_->monitor_from_point(point, flags);
}

Bool X11Desktop::get_monitor_info(Hmonitor monitor, MonitorInfo* info) {
    refresh_monitors();
    return own_->get_monitor_info(monitor, info);
}

void X11Desktop::set_last_error(Dword code) { own_->set_last_error(code); }
Dword X11Desktop::get_last_error() { return own_->get_last_error(); }

Hresult X11Desktop::dwm_get_window_attribute(Hwnd window, Dword attribute, void* value, Dword size) {
    if (!is_foreign(window)) return own_->dwm_get_window_attribute(window, attribute, value, size);
    // Looked up directly and not through foreign(), so a missing window does not change the last
    // error.
    std::optional<ForeignWindow> w;
    {
        std::lock_guard lock(foreign_mutex_);
        if (auto it = foreign_.find(window); it != foreign_.end()) w = it->second;
    }
    if (!w) return kInvalidHandle;
    // DWMWA_CLOAKED is the only attribute answered, and only into a Dword-sized buffer.
    if (attribute != DWMWA_CLOAKED || !value || size != sizeof(Dword)) return E_INVALIDARG;
    *static_cast<Dword*>(value) = w->other_workspace ? kCloakedByShell : 0;
    return S_OK;
}

Hresult X11Desktop::sh_query_user_notification_state(int* state) {
    Hresult hr = own_->sh_query_user_notification_state(state);
    // Presence overrides the model's state only when the model's call succeeded, so state has been
    // written.
    if (succeeded(hr) && presence_->away()) *state = QUNS_NOT_PRESENT;
    return hr;
}

// ---- NativeWindowHost ----

Hwnd X11Desktop::register_window(const std::string& label, const Rect& frame, const Rect& client_inset, bool visible,
                                 shell::NativeWindowSink* sink) {
    return own_->register_window(label, frame, client_inset, visible, sink);
}

void X11Desktop::update_window(Hwnd window, const Rect& frame, bool visible) {
    own_->update_window(window, frame, visible);
}

void X11Desktop::unregister_window(Hwnd window) { own_->unregister_window(window); }

}  // namespace ori::win32::x11
