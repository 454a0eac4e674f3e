#pragma once
// The watcher's per-monitor pause record and its thread steps; internal to the module and its
// tests.
#include <map>
#include <string>
#include <vector>

#include "platform/win32/types.h"
#include "src/common/app.h"
#include "src/common/poison_lock.h"

namespace ori {

// Window label of a monitor -> paused by the full-screen rule. Written only by the tick.
PoisonLock<std::map<std::string, bool>>& fullscreen_state();

// Sends the label's stored state to its window again, under the state lock so that it cannot
// overtake a change the watcher is sending. Nothing when no tick has seen the label yet (its
// first event is still to come). A failed send is ignored.
void resend_fullscreen_state(App app, const std::string& label);

// EnumWindows callback: appends the handle and goes on.
win32::Bool collect_top_level_window(win32::Hwnd window, std::vector<win32::Hwnd>& windows);

// One round of the watcher thread: sleep 2 s, tick, log a failed tick.
void fullscreen_watch_once(App app);
[[noreturn]] void fullscreen_watcher_thread(App app);

}  // namespace ori
