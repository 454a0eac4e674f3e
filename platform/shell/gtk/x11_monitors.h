#pragma once
// The X11 side of GDK that the shell needs. The monitors of an X11 display in physical pixels, as RandR has them. GDK gives monitor
// geometry in its own units, divided by the window scale and rounded down, so that with
// GDK_SCALE=2 a monitor at 1921,1 reads as 1920,0; the wallpaper windows need it exact.
#include <gdk/gdk.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ori::shell::gtk {

struct PhysicalMonitor {
    std::string name;  // the RandR monitor's name: the output's, as GDK gives it as the model
    int x = 0, y = 0, width = 0, height = 0;
};

// Empty when the display is not an X11 one or RandR cannot tell.
std::vector<PhysicalMonitor> x11_physical_monitors(GdkDisplay* display);

// The X id of a GDK window; 0 when it is not an X11 one.
std::uint32_t x11_window_id(GdkWindow* window);

// Whether a window manager has taken a top-level window: its WM_STATE says normal or iconic.
bool x11_window_managed(GdkWindow* window);

// Whether a window manager runs that keeps a list of the windows (_NET_CLIENT_LIST, for task
// bars and window lists). Not on an X11 display: yes, the desktop has its own means.
bool window_manager_lists_windows();

// When the X server goes away (a session that ends without signalling its programs first), GDK
// ends the process on the spot. Before it does, FILES are removed, then FOLDER (when not empty)
// if nothing else is left in it. Call once the display is open.
void clean_up_on_display_loss(std::vector<std::string> files, std::string folder);

}  // namespace ori::shell::gtk
