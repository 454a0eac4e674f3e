// Monitors in physical pixels from RandR. Kept apart: Xlib's headers define macros (Status,
// Bool, None) that the rest of the shell uses as names.
#include "platform/shell/gtk/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace ori::shell::gtk {

std::vector<PhysicalMonitor> x11_physical_monitors(GdkDisplay* display) {
    std::vector<PhysicalMonitor> out;
    if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    if (!monitors) return out;
    for (int i = 0; i < count; ++i) {
        PhysicalMonitor m;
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
    XRRFreeMonitors(monitors);
    return out;
}

std::uint32_t x11_window_id(GdkWindow* window) {
    return window && GDK_IS_X11_WINDOW(window) ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(window)) : 0;
}

bool window_manager_lists_windows() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                               gdk_atom_intern_static_string("_NET_CLIENT_LIST"));
}

}  // namespace ori::shell::gtk
