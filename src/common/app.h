#pragma once
// The application handle that the program's operations take: the shell and the platform
// interfaces the wiring in app/ (or a test) chose. Cheap to copy; it refers, it does not own.
#include "platform/shell/shell.h"
#include "platform/win32/desktop_api.h"
#include "platform/win32/registry.h"
#include "platform/win32/volumes.h"
#include "src/common/clock.h"

namespace ori {

struct App {
    shell::Shell* shell = nullptr;
    win32::DesktopApi* desktop = nullptr;
    win32::Registry* registry = nullptr;
    win32::Volumes* volumes = nullptr;
    Clock* clock = &system_clock();

    shell::Shell& sh() const { return *shell; }
};

}  // namespace ori
