#pragma once
// Program entry and start-up, and the main-window operations the rest of the program uses.
#include <atomic>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

// Set once by the start-up hook when the program was started with "--hidden".
extern std::atomic<bool> started_hidden;
// Set by the first show_main_window that finds the main window; a hidden start builds no
// warm-up window after that.
extern std::atomic<bool> main_window_shown;
// The main window was closed into the tray (hidden), and not shown since.
extern std::atomic<bool> main_window_in_tray;
// The main window came up minimised because no tray host showed the icon, and the user has not
// taken it up since: a tray that comes later takes it back.
extern std::atomic<bool> main_window_minimised_for_tray;

// Builds and runs the application; returns the process exit code.
int run(App app, std::vector<std::string> process_args);
Status setup_app(App app, const std::vector<std::string>& process_args);
bool args_contain_hidden(const std::vector<std::string>& args);
Status create_warmup_window(App app);
void show_main_window(App app);
Status install_main_window_hook(App app);
// The main window's event hook: a close request only hides the window, into the tray; where no
// tray host shows the icon it minimises the window instead.
void on_main_window_event(App app, shell::WindowEvent& event);
// A tray host came or went: a window hidden into a tray that went away comes back minimised.
void on_tray_hosting_changed(App app, bool hosted);
// A hidden start's grace for a tray host is over: without one, the main window comes up minimised.
void on_tray_host_grace_over(App app);
// The program ends: the start-up's waits (first frames, a tray host) give up at once.
void end_startup_waits();
void on_second_instance(App app, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace ori
