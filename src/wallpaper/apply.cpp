// Apply and clear of wallpaper media, the user pause and the queries on what is shown.
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "src/common/app_state.h"
#include "src/fullscreen/fullscreen.h"
#include "src/fullscreen/fullscreen_state.h"
#include "src/gallery/gallery.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

// Set only by apply_user_pause, under the pause send lock. get_wallpaper_media and
// send_pause_state read it to tell pages whether playback is paused by the user.
std::atomic<bool> user_paused{false};
std::atomic<bool> restore_done{false};

namespace {
// Returned whenever a PoisonLock guarding wallpaper state reports itself poisoned.
constexpr const char* kStateLockError = "状态锁异常";
constexpr std::string_view kWallpaperPrefix = "wallpaper-";

// JSON text of a string; invalid UTF-8 is replaced rather than thrown on.
std::string json_string(const std::string& text) {
    // Dumped compactly (indent -1) and without ASCII escaping, so non-ASCII file names travel as
    // UTF-8.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For a path whose filename part is empty, such as one ending in a separator, the whole path is
// used so the message still names something.
std::string media_file_name(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}
}  // namespace

// Maps each wallpaper window label to the media path it was last sent. A function-local static, so
// it is built on first use, whichever thread gets there first.
PoisonLock<AttachedMediaMap>& attached_media() {
    static PoisonLock<AttachedMediaMap> lock;
    return lock;
}

// Holds the last attach or playback failure message. A successful apply or clear resets it.
PoisonLock<std::optional<std::string>>& last_attach_error() {
    static PoisonLock<std::optional<std::string>> lock;
    return lock;
}

// Path of the last successful apply. clear_wallpaper leaves it alone; only
// clear_last_applied_media resets it.
PoisonLock<std::optional<std::string>>& last_applied_media() {
    static PoisonLock<std::optional<std::string>> lock;
    return lock;
}

// Labels whose page asked for its media before any was recorded. It has no lock of its own; every
// access in this file happens while attached_media is held.
std::set<std::string>& unanswered_media_queries() {
    static std::set<std::string> labels;
    return labels;
}

// On a poisoned lock the message is dropped without notice.
void set_attach_error(const std::string& message) {
    auto guard = last_attach_error().lock();
    if (guard.poisoned()) return;
    *guard = message;
}

void clear_attach_error() {
    auto guard = last_attach_error().lock();
    if (guard.poisoned()) return;
    guard->reset();
}

bool is_wallpaper_window_label(const std::string& label) {
    return label.size() >= kWallpaperPrefix.size() && label.starts_with(kWallpaperPrefix);
}

// The event name is chosen by is_image_file alone. Anything not taken for an image is sent as a
// video.
Status send_media_to_window(App app, const std::string& label, const std::string& path) {
    const char* event = is_image_file(path) ? "wallpaper:set-image" : "wallpaper:set-video";
    auto sent = app.sh().emit_to(label, event, json_string(path));
    if (!sent) return fail(fmt::format("发送媒体路径失败: {}", sent.error()));
    return {};
}

namespace {
// Steps of the apply that run under the attached_media lock. `owed` gets the labels whose page
// got the media now after having asked in vain before.
Status record_and_send(App app, const std::string& path, const std::optional<std::string>& label,
                       std::vector<std::string>& owed) {
    // The lock is held for the whole apply, so a page's query cannot fall between sending a window
    // its media and recording it. Otherwise a label could be marked unanswered just after being
    // served.
    auto media = attached_media().lock();
    if (media.poisoned()) return fail(kStateLockError);

    // Recording follows a successful send only. If the send fails, the map keeps the window's
    // previous entry and the label stays unanswered.
    auto send = [&](const std::string& each) -> Status {
        if (auto sent = send_media_to_window(app, each, path); !sent) return sent;
        if (unanswered_media_queries().erase(each) > 0) owed.push_back(each);
        (*media)[each] = path;
        return {};
    };

    // With no label, every monitor gets the media. The map is emptied first so labels of monitors
    // no longer listed drop out; if a send fails midway, only the labels sent before it are
    // recorded and the assignments are not replaced.
    if (!label) {
        auto monitors = list_monitors(app);
        if (!monitors) return fail(monitors.error());
        std::vector<std::string> labels;
        labels.reserve(monitors->size());
        for (std::size_t i = 0; i < monitors->size(); ++i) labels.push_back(wallpaper_label((*monitors)[i], i));

        media->clear();
        for (const auto& each : labels)
            if (auto sent = send(each); !sent) return sent;
        replace_all_assignments(app, labels, path);
    } else {
        if (auto sent = send(*label); !sent) return sent;
        set_assignment(app, *label, path);
    }

    {
        // Skipped rather than failed when poisoned; the media was already sent and recorded.
        auto last = last_applied_media().lock();
        if (!last.poisoned()) *last = path;
    }
    clear_attach_error();
    return {};
}
}  // namespace

Status apply_wallpaper(App app, const std::string& path, const std::optional<std::string>& label) {
    // Checked before anything is attached or sent.
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");

    if (auto obstacle = media_obstacle(app, path)) {
        if (obstacle->unreadable)
            return fail(fmt::format("无法读取视频「{}」，它不能作为壁纸播放：{}", media_file_name(path), obstacle->text));
        return fail(fmt::format("{}，直接播放会在循环时冻结。请先在画廊中右键该素材，使用「一键修复」", obstacle->text));
    }

    // Windows must exist and be attached before record_and_send emits to them.
    if (auto attached = attach_wallpapers(app, label); !attached) return attached;

    std::vector<std::string> owed;
    Status result = record_and_send(app, path, label, owed);
    // Owed pause states go out after record_and_send has released the media lock, and even when it
    // failed, for the labels it did serve.
    for (const auto& each : owed) send_pause_state(app, each);
    return result;
}

Status clear_wallpaper(App app, const std::optional<std::string>& label) {
    // Held across the emit, detach and window destruction, so no apply can record media for a
    // window being torn down.
    auto media = attached_media().lock();
    if (media.poisoned()) return fail(kStateLockError);

    // The clear event goes out before detaching, and its failure is ignored, so a page that cannot
    // be reached does not block the teardown.
    if (label) {
        (void)app.sh().emit_to(*label, "wallpaper:clear", "null");
        media->erase(*label);
        if (auto detached = detach_wallpapers(app, label); !detached) return detached;
        if (app.sh().has_window(*label)) (void)app.sh().destroy_window(*label);
        unanswered_media_queries().erase(*label);  // a new window's page asks afresh
        remove_assignment(app, *label);
    } else {
        (void)app.sh().emit("wallpaper:clear", "null");
        media->clear();
        if (auto detached = detach_wallpapers(app, std::nullopt); !detached) return detached;
        for (const auto& each : collect_wallpaper_windows(app))
            if (app.sh().has_window(each)) (void)app.sh().destroy_window(each);
        unanswered_media_queries().clear();
        clear_assignments(app);
    }

    clear_attach_error();
    return {};
}

namespace {
// Held from a change of user_paused until its event is out, and while one window is sent the
// current value, so that a late copy never overtakes a change.
std::mutex& user_pause_send_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

Status apply_user_pause(App app, bool paused) {
    {
        // Storing and emitting under one lock means a concurrent send_pause_state either sends the
        // old value before this emit or the new one after it.
        std::lock_guard hold(user_pause_send_lock());
        user_paused.store(paused);
        // If the emit fails, user_paused keeps the new value but the tray item text is not
        // updated.
        if (auto sent = app.sh().emit("wallpaper:user-paused", paused ? "true" : "false"); !sent)
            return fail(fmt::format("发送暂停事件失败: {}", sent.error()));
    }
    // The tray item is touched outside the lock; a missing PauseMenuItem state or item is skipped.
    if (auto pause_item = app.sh().try_state<PauseMenuItem>(); pause_item && pause_item->item)
        (void)pause_item->item->set_text(paused ? "恢复播放" : "暂停壁纸");
    return {};
}

void send_pause_state(App app, const std::string& label) {
    // An event sent on the event loop (the pause command and the tray toggle run there) reaches the
    // pages at once, ahead of events still queued from other threads. A copy read here and queued
    // could therefore land after a newer change; read and send it on the loop instead, behind the
    // media event already queued for this window.
    auto send = [app, label] {
        {
            std::lock_guard hold(user_pause_send_lock());
            (void)app.sh().emit_to(label, "wallpaper:user-paused", user_paused.load() ? "true" : "false");
        }
        resend_fullscreen_state(app, label);
    };
    // Runs at once when already on the loop thread or when posting fails; otherwise the closure is
    // posted and runs later on the loop.
    if (app.sh().on_event_loop_thread() || !app.sh().run_on_main_thread(send)) send();
}

std::string serialize_wallpaper_media(const std::optional<WallpaperMedia>& media) {
    if (!media) return "null";
    // ordered_json keeps the keys in insertion order: path, kind, fullscreenPaused, userPaused.
    nlohmann::ordered_json object;
    object["path"] = media->path;
    object["kind"] = media->kind;
    object["fullscreenPaused"] = media->fullscreenPaused;
    object["userPaused"] = media->userPaused;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WallpaperMedia> get_wallpaper_media(App, const std::string& label) {
    // Only the path is copied under the lock; kind and the pause flags are worked out after
    // releasing it.
    std::string path;
    {
        auto media = attached_media().lock();
        // A poisoned lock answers with nothing and does not record the label as unanswered.
        if (media.poisoned()) return std::nullopt;
        auto found = media->find(label);
        if (found == media->end()) {
            // A page may ask before its label is recorded; it is then owed what it missed.
            unanswered_media_queries().insert(label);
            return std::nullopt;
        }
        path = found->second;
    }
    WallpaperMedia answer;
    answer.kind = is_image_file(path) ? "image" : "video";
    answer.path = std::move(path);
    answer.fullscreenPaused = is_fullscreen_paused(label);
    answer.userPaused = user_paused.load();
    return answer;
}

std::optional<std::string> get_last_attach_error() {
    auto guard = last_attach_error().lock();
    if (guard.poisoned()) return std::nullopt;
    return *guard;
}

// Selected by label prefix from the shell's window list, independent of attached_media.
std::vector<std::string> collect_wallpaper_windows(App app) {
    std::vector<std::string> labels;
    for (auto& each : app.sh().window_labels())
        if (is_wallpaper_window_label(each)) labels.push_back(std::move(each));
    return labels;
}

// Checks the map first, then open wallpaper windows. A poisoned map falls back to the window
// check.
bool is_wallpaper_active(App app) {
    {
        auto media = attached_media().lock();
        if (!media.poisoned() && !media->empty()) return true;
    }
    return !collect_wallpaper_windows(app).empty();
}

// An exact string comparison, so two spellings of one file count as different media.
bool is_media_in_use(const std::string& path) {
    auto media = attached_media().lock();
    if (media.poisoned()) return false;
    for (const auto& [label, shown] : *media)
        if (shown == path) return true;
    return false;
}

void clear_last_applied_media() {
    auto guard = last_applied_media().lock();
    if (guard.poisoned()) return;
    guard->reset();
}

// Unlike the other getters, a poisoned lock yields an error, keeping failure apart from "nothing
// applied".
Result<std::optional<std::string>> copy_last_applied_media() {
    auto guard = last_applied_media().lock();
    if (guard.poisoned()) return fail(kStateLockError);
    return *guard;
}

namespace testing {
// Each lock is released before its poison is cleared. The poison flag is not checked here, so
// state is cleared even after a panic.
void reset_wallpaper_state() {
    {
        auto media = attached_media().lock();
        media->clear();
        unanswered_media_queries().clear();
    }
    attached_media().clear_poison();
    {
        auto guard = last_attach_error().lock();
        guard->reset();
    }
    last_attach_error().clear_poison();
    {
        auto guard = last_applied_media().lock();
        guard->reset();
    }
    last_applied_media().clear_poison();
    user_paused.store(false);
    restore_done.store(false);
    reset_layout_state();
}
}  // namespace testing

}  // namespace ori
