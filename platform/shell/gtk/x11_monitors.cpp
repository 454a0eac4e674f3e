// Monitors in physical pixels from RandR. Kept apart: Xlib's headers define macros (Status,
// Bool, None) that the rest of the shell uses as names.
#include "platform/shell/gtk/x11_monitors.h"

#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace ori::shell::gtk {

// Asks RandR for the active monitors of the default root window and copies each one's name and
// geometry, which are in physical pixels. The result is empty when the display is null or not X11,
// or when XRRGetMonitors returns no list.
std::vector<PhysicalMonitor> x11_physical_monitors(GdkDisplay* display) {
    std::vector<PhysicalMonitor> out;
    if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    if (!monitors) return out;
    for (int i = 0; i < count; ++i) {
        PhysicalMonitor m;
        // Xlib allocates the atom's name; it is copied into the std::string and then freed. If
        // there is no name, the monitor keeps an empty one.
        if (char* name = XGetAtomName(x, monitors[i].name)) {
            m.name = name;
            XFree(name);
        }
        m.x = monitors[i].x;
        m.y = monitors[i].y;
        m.width = monitors[i].width;
        m.height = monitors[i].height;
        out.push_back(std::move(m));
    }
    // Everything has been copied by now, so the RandR list can be freed before returning.
    XRRFreeMonitors(monitors);
    return out;
}

std::uint32_t x11_window_id(GdkWindow* window) {
    return window && GDK_IS_X11_WINDOW(window) ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(window)) : 0;
}

bool x11_window_managed(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return false;
    GdkDisplay* display = gdk_window_get_display(window);
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The atom is looked up for this window's display, and the same atom serves as both the
    // property name and its required type.
    const Atom wm_state = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);  // the window may be gone meanwhile
    // Reads at most two 32-bit items (the state and the icon window) and leaves the property in
    // place. Any X error is trapped and dropped, so the checks below decide the result alone.
    const int read = XGetWindowProperty(x, gdk_x11_window_get_xid(window), wm_state, 0, 2, False, wm_state, &type,
                                        &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    bool managed = false;
    if (read == Success && data && type == wm_state && format == 32 && count >= 1) {
        // Xlib hands back format-32 property data as an array of long, whatever width long has.
        const long state = reinterpret_cast<long*>(data)[0];
        // A withdrawn state, or any other value, counts as not managed.
        managed = state == NormalState || state == IconicState;
    }
    if (data) XFree(data);
    return managed;
}

namespace {

struct DisplayLossCleanup {
    std::vector<std::string> files;
    std::string folder;
    XIOErrorHandler previous = nullptr;
};

DisplayLossCleanup& display_loss() {
    static auto* cleanup = new DisplayLossCleanup;  // read while the process ends
    return *cleanup;
}

// unlink and rmdir failures are ignored. rmdir removes the folder only if it is empty, so a folder
// holding other files is kept. Without a previous handler, _exit ends the process without running
// atexit handlers.
int on_display_lost(Display* display) {
    auto& cleanup = display_loss();
    for (const auto& file : cleanup.files) ::unlink(file.c_str());
    if (!cleanup.folder.empty()) ::rmdir(cleanup.folder.c_str());
    if (cleanup.previous) return cleanup.previous(display);  // GDK's: a message, then the end
    ::_exit(1);
}

}  // namespace

void clean_up_on_display_loss(std::vector<std::string> files, std::string folder) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    auto& cleanup = display_loss();
    cleanup.files = std::move(files);
    cleanup.folder = std::move(folder);
    XIOErrorHandler previous = XSetIOErrorHandler(&on_display_lost);
    // If the call is repeated, the handler returned is our own. Storing it as the previous handler
    // would make on_display_lost call itself without end.
    if (previous != &on_display_lost) cleanup.previous = previous;
}

bool window_manager_lists_windows() {
    GdkDisplay* display = gdk_display_get_default();
    // Under Wayland or any other non-X11 backend, the answer is yes.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
    // Looks the hint up in the _NET_SUPPORTED list that the window manager publishes.
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                               gdk_atom_intern_static_string("_NET_CLIENT_LIST"));
}

}  // namespace ori::shell::gtk
