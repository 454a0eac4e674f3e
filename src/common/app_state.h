#pragma once
// Values the program keeps in the shell's per-application state store.
#include <memory>

#include "platform/shell/shell.h"

namespace ori {

// The tray's "pause" item, relabelled when the user pause changes.
struct PauseMenuItem {
    std::shared_ptr<shell::MenuItem> item;
};

}  // namespace ori
