// The process entry: picks the implementations of the platform interfaces for this machine
// (the GTK shell, the simulated Windows desktop seeded with Explorer over the real monitors,
// the registry kept in a file in the roaming folder, the real volumes) and runs the program.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/win32/simulated/desktop.h"
#include "platform/win32/simulated/file_registry.h"
#include "platform/win32/simulated/real_volumes.h"
#include "src/lib/entry.h"

namespace {

// The program file as the autostart entry must start it.
std::string program_path(const char* argv0) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string(argv0 ? argv0 : "");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const std::string identifier(ori::kIdentifier);

    // Without a display the monitor list is empty; the shell then reports the missing display.
    auto monitors = ori::shell::GtkShell::probe_monitors();
    auto desktop = ori::win32::sim::SimulatedDesktop::with_explorer_desktop(
        monitors ? *monitors : std::vector<ori::shell::Monitor>{});
    ori::win32::sim::FileRegistry registry(ori::shell::GtkShell::roaming_dir_for(identifier) / "registry.json");
    ori::win32::sim::RealVolumes volumes;
    ori::shell::GtkShell shell(registry, desktop.get(), program_path(argc > 0 ? argv[0] : nullptr));

    ori::App app;
    app.shell = &shell;
    app.desktop = desktop.get();
    app.registry = &registry;
    app.volumes = &volumes;
    const int code = ori::run(app, std::move(args));
    // The full-screen watcher and the metadata back-fill are detached and run until the process
    // ends; returning from here would destroy the shell, the desktop and every module static
    // under them. Let the runtime's queued work finish, flush, and end without destructors.
    shell.runtime().shutdown();
    std::fflush(nullptr);
    std::_Exit(code);
}
