// The process entry: picks the implementations of the platform interfaces for this machine
// (the GTK shell; the X11 session's desktop, which keeps the program's own windows in the
// simulated Windows desktop seeded with Explorer over the live monitors, or that model alone
// when there is no X server to read; the registry kept in a file in the roaming folder; the
// real volumes) and runs the program.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/win32/simulated/desktop.h"
#include "platform/win32/simulated/file_registry.h"
#include "platform/win32/simulated/real_volumes.h"
#include "platform/win32/x11/x11_desktop.h"
#include "src/common/log.h"
#include "src/common/start_gate.h"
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
    // WebKit's memory-pressure monitor in this process re-reads /proc/meminfo and the cgroup
    // files unbuffered, one read(2) per byte, every 1 to 5 s: hundreds of system calls a second
    // for a program that mostly sits paused in the background. The web processes keep their own
    // memory-pressure handling. A value the user set stays.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);

    // Threads made from here on (the user's presence over D-Bus) wait with their GIO work until
    // the shell has set up GTK and WebKit on this thread: see start_gate.h.
    ori::toolkit_start_gate().hold();
    // Without a display the monitor list is empty; the shell then reports the missing display.
    auto monitors = ori::shell::GtkShell::probe_monitors();
    const auto initial = monitors ? *monitors : std::vector<ori::shell::Monitor>{};
    std::unique_ptr<ori::win32::x11::X11Desktop> session;
    std::unique_ptr<ori::win32::sim::SimulatedDesktop> model_only;
    ori::win32::DesktopApi* desktop = nullptr;
    ori::shell::NativeWindowHost* host = nullptr;
    if (auto opened = ori::win32::x11::X11Desktop::open(initial)) {
        session = std::move(*opened);
        desktop = session.get();
        host = session.get();
    } else {
        ori::log_line(fmt::format("[desktop] {}，其他程序的窗口不参与全屏检测", opened.error()));
        model_only = ori::win32::sim::SimulatedDesktop::with_explorer_desktop(initial);
        model_only->set_recording(false);
        desktop = model_only.get();
        host = model_only.get();
    }
    ori::win32::sim::FileRegistry registry(ori::shell::GtkShell::roaming_dir_for(identifier) / "registry.json");
    ori::win32::sim::RealVolumes volumes;
    ori::shell::GtkShell shell(registry, host, program_path(argc > 0 ? argv[0] : nullptr));
    if (session)
        session->set_monitor_source([&shell]() -> std::optional<std::vector<ori::shell::Monitor>> {
            auto list = shell.available_monitors();
            if (!list) return std::nullopt;
            return std::move(*list);
        });

    ori::App app;
    app.shell = &shell;
    app.desktop = desktop;
    app.registry = &registry;
    app.volumes = &volumes;
    const int code = ori::run(app, std::move(args));
    // The full-screen watcher and the metadata back-fill are detached and run until the process
    // ends; returning from here would destroy the shell, the desktop and every module static
    // under them. Let the runtime's queued work finish, flush, and end without destructors.
    shell.runtime().shutdown();
    // Only our own output: flushing every stream would wait for the lock of any stream that
    // another thread is blocked reading (a loaded module's pipe, say), for good.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
