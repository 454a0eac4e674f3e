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

}  // namespace ori
