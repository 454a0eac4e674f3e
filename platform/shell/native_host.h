#pragma once
// The link between the shell's real windows and the desktop window model. The shell registers
// each window it creates and gets its native handle back; whenever the model moves, sizes,
// shows, hides or re-parents a registered window, it tells the shell through the sink, which
// carries the change to the real window.
#include <string>

#include "platform/win32/types.h"

namespace ori::shell {

class NativeWindowSink {
public:
    virtual ~NativeWindowSink() = default;
    // The window's outer rectangle in screen coordinates, its visibility, and whether it now
    // lives inside the desktop's wallpaper layer (a child of a desktop window).
    virtual void apply_native_state(const win32::Rect& screen_rect, bool visible, bool in_desktop_layer) = 0;
};

class NativeWindowHost {
public:
    virtual ~NativeWindowHost() = default;
    // Registers a new top-level window; `frame` is its outer rectangle in screen coordinates
    // and `client_inset` the frame's thickness (left, top, right, bottom).
    virtual win32::Hwnd register_window(const std::string& label, const win32::Rect& frame,
                                        const win32::Rect& client_inset, bool visible,
                                        NativeWindowSink* sink) = 0;
    // The real window was moved, resized, shown or hidden by the user or the window manager.
    virtual void update_window(win32::Hwnd window, const win32::Rect& frame, bool visible) = 0;
    virtual void unregister_window(win32::Hwnd window) = 0;
};

}  // namespace ori::shell
