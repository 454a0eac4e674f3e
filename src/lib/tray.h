#pragma once
#include <string>

#include "platform/shell/shell.h"
#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

Status create_tray(App app);
void on_tray_menu_event(App app, const std::string& id);
void on_tray_icon_event(App app, const shell::TrayIconEvent& event);
void resume_last_wallpaper_task(App app);
void restore_static_wallpaper_task(App app);
// The orderly end (the menu's quit, the main page's quit where no tray is shown, an end signal):
// every wallpaper leaves the desktop layer, then the program exits with code 0. Event-loop thread.
void quit_program(App app);
// Tells the pages whether a tray host shows the icon ("tray:hosted", true or false), each time
// that changes.
void announce_tray_hosting(App app);

}  // namespace ori
