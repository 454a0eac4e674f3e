#pragma once
// Process-wide record of what the wallpaper windows show, shared by the apply/clear/restore code
// and the screen list. Not part of the module's public interface; tests include it to set up and
// inspect state.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "src/common/poison_lock.h"
#include "src/common/result.h"

namespace ori {

struct App;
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
// Empties every record, clears poison and resets user_paused and restore_done.
void reset_wallpaper_state();
}  // namespace testing

}  // namespace ori
