#pragma once
#include <string>

#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

// Starts the detached watcher thread: one tick every 2 s, the first 2 s after the start.
void start_fullscreen_watcher(App app);
Status fullscreen_tick(App app);
bool is_fullscreen_paused(const std::string& label);

}  // namespace ori
