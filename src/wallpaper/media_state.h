#pragma once
// Process-wide record of what the wallpaper windows show, shared by the apply/clear/restore code
// and the screen list. Not part of the module's public interface; tests include it to set up and
// inspect state.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "src/common/app.h"

#include "src/common/poison_lock.h"
#include "src/common/result.h"

namespace ori {

struct ScreenInfo;

// Lock order: attached_media first; while it is held, settings_lock, last_applied_media and
// last_attach_error are each taken and released in turn, never two of them together.
using AttachedMediaMap = std::map<std::string, std::string>;  // window label -> media path
PoisonLock<AttachedMediaMap>& attached_media();
PoisonLock<std::optional<std::string>>& last_attach_error();
PoisonLock<std::optional<std::string>>& last_applied_media();

// Labels whose page asked for its media and got nothing, because it loaded before its label was
// recorded. Such a page does not ask again and learned no pause state, so the next media event
// sent to it is followed by the pause state, and the restore (which otherwise sends no media
// events) sends it its media. Only touched while attached_media is held.
std::set<std::string>& unanswered_media_queries();
// Sends one window the current user pause and full-screen pause, read and sent on the event loop
// (queued behind what was sent before). Call without attached_media held.
void send_pause_state(App app, const std::string& label);

// One saved entry put back on its present monitor, as the start-up restore does it: a missing
// file is only logged; a keyframe-risk note or a failed attach sets last_attach_error, tells
// every window and (after a hidden start) shows the main window for the failure; otherwise the
// label is recorded. It does not touch last_applied_media nor the saved settings.
enum class RestoreOutcome { Restored, Skipped, Failed, Superseded };
struct RestoreOptions {
    std::string attach_failed_prefix;  // the attach error follows it in the reported message
    // Asked under attached_media before the label is recorded; false: the entry changed
    // meanwhile and is left alone (nothing recorded). Null: always recorded.
    std::function<bool(const AttachedMediaMap&)> still_wanted;
    // The window's page has loaded and waits for media events (it will not ask again).
    bool page_waiting = false;
};
RestoreOutcome restore_entry(App app, const std::string& label, const std::string& path,
                             const RestoreOptions& options);

// ---- the monitor layout as it changes (layout.cpp) ----
// Registers for monitor changes; before the start-up restore lists the monitors. Changes
// before `follow_monitor_layout` wait for it.
void watch_monitor_layout(App app);
// After the start-up restore: follows the layout from now on, first catching up on any change
// since the restore looked (on the calling thread).
void follow_monitor_layout(App app);
// The monitors as the start-up restore saw them.
void note_restored_layout(const std::vector<shell::Monitor>& monitors);
// One pass over the monitors as they are now. Each window of a wallpaper being shown is placed
// again over its monitor (found by its label); the window of a monitor that went is hidden and
// its page cleared, its saved entry kept; a monitor that appeared gets its saved entry as the
// restore gives it. Nothing happens while the layout is the one seen last.
void place_on_current_monitors(App app);

void set_attach_error(const std::string& message);
void clear_attach_error();

// Sends "wallpaper:set-image" or "wallpaper:set-video" with the path to one window.
Status send_media_to_window(App app, const std::string& label, const std::string& path);
void restore_assignments(App app);

// True for window labels of wallpaper windows ("wallpaper-" prefix, case-sensitive).
bool is_wallpaper_window_label(const std::string& label);

// One compact JSON object of a screen, members in their fixed order.
std::string serialize_screen_info(const ScreenInfo& screen);

namespace testing {
// Poisons a lock the way a failing holder would: by leaving its scope with an exception.
template <class T>
void poison(PoisonLock<T>& lock) {
    try {
        auto guard = lock.lock();
        throw 0;
    } catch (int) {
    }
}
// Empties every record, clears poison and resets user_paused and restore_done, and forgets the
// monitor layout seen last.
void reset_wallpaper_state();
void reset_layout_state();
}  // namespace testing

}  // namespace ori
