// The wallpaper windows follow the monitors as they come, go, move and change their mode.
//
// The shell announces every change of its monitor list on the event-loop thread; the work is
// done on the blocking pool, one pass at a time, and changes that come in during a pass are
// handled by one more pass after it. Passes start only once the start-up restore is over: a
// change before that waits for it, and the first pass then compares with what the restore saw.
#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/common/log.h"
#include "src/settings/settings.h"
#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace {

struct Layout {
    std::mutex pass;  // one pass at a time; guards the members below
    // The monitors of the last pass (or of the start-up restore); none before either.
    std::optional<std::vector<shell::Monitor>> seen;
    // Windows hidden because their monitor went away, not yet back.
    std::set<std::string> parked;
};

Layout& layout() {
    static auto* state = new Layout;  // never destroyed: a detached pass may outlive main
    return *state;
}

struct Schedule {
    std::mutex mutex;
    bool following = false;  // the start-up restore is over
    bool running = false;    // a pass runs or is about to
    bool pending = false;    // a change came in that no pass has looked at yet
};

Schedule& schedule() {
    static auto* state = new Schedule;
    return *state;
}

std::vector<std::string> labels_of(const std::vector<shell::Monitor>& monitors) {
    std::vector<std::string> labels;
    labels.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) labels.push_back(wallpaper_label(monitors[i], i));
    return labels;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The monitor went away: the window leaves the desktop layer hidden and its page lets go of the
// media, so that nothing decodes for a monitor that is not there. The saved entry stays.
void park(App app, const std::string& label) {
    auto media = attached_media().lock();
    if (!media.poisoned()) media->erase(label);
    (void)app.sh().emit_to(label, "wallpaper:clear", "null");
    if (auto detached = detach_wallpapers(app, label); !detached)
        log_line(fmt::format("[wallpaper] 隐藏 {} 失败: {}", label, detached.error()));
    layout().parked.insert(label);
    log_line(fmt::format("[wallpaper] {} 的显示器已断开，壁纸窗口已隐藏并停止播放", label));
}

// A shown wallpaper whose monitor is still there: over its monitor as it is now. The desktop
// layer spans the new virtual screen, so even a window whose own monitor did not change has to
// be placed again.
void place_again(App app, const std::string& label) {
    if (auto attached = attach_wallpapers(app, label); !attached)
        log_line(fmt::format("[wallpaper] 重新放置 {} 失败: {}", label, attached.error()));
}

bool is_shown(const std::string& label) {
    auto media = attached_media().lock();
    return !media.poisoned() && media->count(label) > 0;
}

// A monitor that appeared or came back gets its saved entry, as the start-up restore would
// have given it.
void restore_appeared(App app, const std::string& label, const std::string& path) {
    RestoreOptions options;
    options.attach_failed_prefix = "显示器接入后恢复动态壁纸失败：";
    // A window hidden when its monitor went, or one left from before, has a page that will not
    // ask for its media again.
    options.page_waiting = app.sh().has_window(label);
    // An apply or clear may have changed the entry while the window was attached.
    options.still_wanted = [app, label, path](const AttachedMediaMap& media) {
        if (media.count(label)) return false;  // an apply recorded something newer
        const Settings now = load_settings_locked(app);
        auto entry = now.wallpaperAssignments.find(label);
        return entry != now.wallpaperAssignments.end() && entry->second == path;
    };
    const RestoreOutcome outcome = restore_entry(app, label, path, options);
    // Cleared meanwhile: the window just attached shows nothing, so the static wallpaper does.
    if (outcome == RestoreOutcome::Superseded && !is_shown(label)) (void)detach_wallpapers(app, label);
    if (outcome != RestoreOutcome::Restored) return;
    // The tray's start entry has something to start again when the start-up restore had nothing.
    auto last = last_applied_media().lock();
    if (!last.poisoned() && !last->has_value()) *last = path;
}

void run_passes(App app) {
    for (;;) {
        place_on_current_monitors(app);
        std::lock_guard lock(schedule().mutex);
        if (!schedule().pending) {
            schedule().running = false;
            return;
        }
        schedule().pending = false;
    }
}

// On the event-loop thread, for every change the shell announces.
void monitors_changed(App app) {
    {
        std::lock_guard lock(schedule().mutex);
        schedule().pending = true;
        if (!schedule().following || schedule().running) return;
        schedule().running = true;
        schedule().pending = false;
    }
    app.sh().runtime().spawn_blocking_detached([app] { run_passes(app); });
}

}  // namespace

void watch_monitor_layout(App app) {
    app.sh().on_monitors_changed([app] { monitors_changed(app); });
}

void follow_monitor_layout(App app) {
    {
        std::lock_guard lock(schedule().mutex);
        schedule().following = true;
        if (schedule().running) return;
        schedule().running = true;
        schedule().pending = false;
    }
    run_passes(app);
}

void note_restored_layout(const std::vector<shell::Monitor>& monitors) {
    std::lock_guard lock(layout().pass);
    layout().seen = monitors;
}

void place_on_current_monitors(App app) {
    Layout& state = layout();
    std::lock_guard pass(state.pass);
    auto monitors = list_monitors(app);
    if (!monitors) {
        log_line(fmt::format("[wallpaper] 跟随显示器变化失败：{}", monitors.error()));
        return;
    }
    if (state.seen && *state.seen == *monitors) return;

    // Without an earlier look (the restore had nothing to restore, or could not list the
    // monitors) every monitor counts as new.
    const std::vector<std::string> before = state.seen ? labels_of(*state.seen) : std::vector<std::string>{};
    const std::vector<std::string> now = labels_of(*monitors);
    if (state.seen) log_line(fmt::format("[wallpaper] 显示器布局已变化：{}", fmt::join(now, " ")));

    for (const std::string& label : collect_wallpaper_windows(app))
        if (!contains(now, label) && !state.parked.count(label)) park(app, label);

    const Settings settings = load_settings_locked(app);
    for (const std::string& label : now) {
        // Its monitor is there (again): should it go, its window is hidden once more.
        const bool was_parked = state.parked.erase(label) > 0;
        if (is_shown(label)) {
            place_again(app, label);
            continue;
        }
        if (contains(before, label) && !was_parked) continue;  // there before and not shown: nothing to give it
        auto entry = settings.wallpaperAssignments.find(label);
        if (entry != settings.wallpaperAssignments.end()) restore_appeared(app, label, entry->second);
    }
    state.seen = std::move(*monitors);
}

namespace testing {
void reset_layout_state() {
    {
        std::lock_guard lock(layout().pass);
        layout().seen.reset();
        layout().parked.clear();
    }
    std::lock_guard lock(schedule().mutex);
    schedule().following = false;
    schedule().running = false;
    schedule().pending = false;
}
}  // namespace testing

}  // namespace ori
