// The full-screen watcher: pauses the wallpaper of a monitor while a window covers it, and of
// every monitor while the user is away.
#include "src/fullscreen/fullscreen.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/win32/desktop_api.h"
#include "src/common/log.h"
#include "src/fullscreen/fullscreen_state.h"
#include "src/settings/settings.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace {
using namespace win32;

constexpr int kClassNameUnits = 64;

// Desktop and shell windows that are as large as a monitor without being an application.
constexpr std::array<std::u16string_view, 6> kIgnoredClasses = {
    u"Progman", u"WorkerW", u"Shell_TrayWnd", u"Shell_SecondaryTrayWnd", u"Windows.UI.Core.CoreWindow",
    u"XamlExplorerHostIslandWindow"};

bool is_ignored_class(DesktopApi& desktop, Hwnd window) {
    char16_t buffer[kClassNameUnits] = {};
    int units = desktop.get_class_name(window, buffer, kClassNameUnits);
    if (units <= 0) return false;
    // The view is capped at the buffer less its terminator, so an oversized count cannot read past
    // the buffer. A failed lookup (0 or less) counts as not ignored.
    std::u16string_view name(buffer, static_cast<std::size_t>(std::min(units, kClassNameUnits - 1)));
    return std::find(kIgnoredClasses.begin(), kIgnoredClasses.end(), name) != kIgnoredClasses.end();
}

bool is_cloaked(DesktopApi& desktop, Hwnd window) {
    Dword cloaked = 0;
    Hresult hr = desktop.dwm_get_window_attribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked);
    // A window counts as cloaked only when the query succeeds and reports a non-zero value. A
    // failed query leaves it treated as shown.
    return succeeded(hr) && cloaked != 0;
}

// Windows that cannot hide a wallpaper, or whose size cannot be read.
bool skip_window(DesktopApi& desktop, Hwnd window, Rect& rect) {
    // The cheap checks run first. `rect` is read only once every other check has passed.
    if (!desktop.is_window_visible(window)) return true;
    if (desktop.get_window_long_ptr(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return true;
    if (is_cloaked(desktop, window)) return true;
    if (is_ignored_class(desktop, window)) return true;
    if (!desktop.get_window_rect(window, &rect)) return true;
    return false;
}

// True when `inner` lies wholly within `outer`, with equal edges allowed. The caller passes the
// window as `outer`, so a window must reach every edge of a monitor to cover it.
bool encloses(const Rect& outer, const Rect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// The sums run in 64 bits, so a monitor far from the origin cannot overflow 32 bits before the
// value is narrowed back.
Point centre_of(const shell::Monitor& monitor) {
    return Point{static_cast<std::int32_t>(static_cast<std::int64_t>(monitor.x) + monitor.width / 2),
                 static_cast<std::int32_t>(static_cast<std::int64_t>(monitor.y) + monitor.height / 2)};
}

// Sends a resume to each monitor still recorded as paused. It stops at the first failed send.
// Entries not yet cleared stay true and are tried again on the next tick while the feature stays
// off.
Status resume_all_paused(App app, const std::vector<shell::Monitor>& monitors) {
    auto state = fullscreen_state().lock();
    if (state.poisoned()) return fail("状态锁异常");
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::string label = wallpaper_label(monitors[i], i);
        auto found = state->find(label);
        if (found == state->end() || !found->second) continue;
        if (auto sent = app.sh().emit_to(label, "wallpaper:fullscreen", "false"); !sent)
            return fail(fmt::format("发送恢复事件失败: {}", sent.error()));
        log_line(fmt::format("[fullscreen] {} 已恢复（功能关闭）", label));
        found->second = false;
    }
    return {};
}
}  // namespace

PoisonLock<std::map<std::string, bool>>& fullscreen_state() {
    // This function-local static is built on first use. The tick, is_fullscreen_paused and
    // resend_fullscreen_state all share it.
    static PoisonLock<std::map<std::string, bool>> lock;
    return lock;
}

Bool collect_top_level_window(Hwnd window, std::vector<Hwnd>& windows) {
    windows.push_back(window);
    return 1;
}

Status fullscreen_tick(App app) {
    auto monitors = list_monitors(app);
    if (!monitors) return fail(monitors.error());

    // With the feature off, no window scan is done; only the monitors left paused are resumed.
    if (!fullscreen_pause_enabled.load()) return resume_all_paused(app, *monitors);

    DesktopApi& desktop = *app.desktop;
    int notification_state = 0;
    if (Hresult hr = desktop.sh_query_user_notification_state(&notification_state); failed(hr))
        return fail(hresult_text(hr));
    // When the user is not present, every monitor is paused and the window scan below is skipped.
    const bool user_away = notification_state == QUNS_NOT_PRESENT;

    std::vector<std::string> covered;
    if (!user_away) {
        std::vector<std::pair<std::string, Rect>> monitor_rects;
        for (std::size_t j = 0; j < monitors->size(); ++j) {
            const auto& monitor = (*monitors)[j];
            // The monitor at the listed monitor's centre supplies the rectangle that windows are
            // compared with. A monitor whose information cannot be read gets no entry and is never
            // counted as covered.
            Hmonitor handle = desktop.monitor_from_point(centre_of(monitor), MONITOR_DEFAULTTONEAREST);
            MonitorInfo info;
            info.cbSize = 40;
            // The label comes from the same index as in the state loop below, so both loops name
            // each monitor alike.
            if (desktop.get_monitor_info(handle, &info)) monitor_rects.emplace_back(wallpaper_label(monitor, j), info.rcMonitor);
        }

        std::vector<Hwnd> windows;
        // A failed enumeration still leaves the windows seen so far.
        (void)desktop.enum_windows([&windows](Hwnd window) { return collect_top_level_window(window, windows); });

        // A window over several monitors (a screen locker, a game across the desktop) hides the
        // wallpaper of each of them.
        for (Hwnd window : windows) {
            Rect rect;
            if (skip_window(desktop, window, rect)) continue;
            for (const auto& [label, monitor_rect] : monitor_rects)
                if (encloses(rect, monitor_rect)) covered.push_back(label);
        }
    }

    auto state = fullscreen_state().lock();
    if (state.poisoned()) return fail("状态锁异常");
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const std::string label = wallpaper_label((*monitors)[i], i);
        // A label appears in `covered` once for each window that covers its monitor; the find only
        // asks whether it is there at all.
        const bool paused = user_away || std::find(covered.begin(), covered.end(), label) != covered.end();
        auto found = state->find(label);
        // Nothing is sent when the recorded state already matches. A monitor that no tick has seen
        // yet gets its first event either way, paused or not.
        if (found != state->end() && found->second == paused) continue;
        // The record is written only after a send succeeds. A failed send ends the tick, and the
        // monitors after it are handled on the next tick.
        if (auto sent = app.sh().emit_to(label, "wallpaper:fullscreen", paused ? "true" : "false"); !sent)
            return fail(fmt::format("发送暂停事件失败: {}", sent.error()));
        log_line(fmt::format("[fullscreen] {} {}", label, paused ? "已暂停" : "已恢复"));
        (*state)[label] = paused;
    }
    return {};
}

bool is_fullscreen_paused(const std::string& label) {
    auto state = fullscreen_state().lock();
    if (state.poisoned()) return false;
    auto found = state->find(label);
    return found != state->end() && found->second;
}

void resend_fullscreen_state(App app, const std::string& label) {
    // The lock stays held across the send. A poisoned lock or a label no tick has seen sends
    // nothing.
    auto state = fullscreen_state().lock();
    if (state.poisoned()) return;
    auto found = state->find(label);
    if (found == state->end()) return;
    (void)app.sh().emit_to(label, "wallpaper:fullscreen", found->second ? "true" : "false");
}

void fullscreen_watch_once(App app) {
    using namespace std::chrono_literals;
    // Sleeping before the tick puts the first tick two seconds after the thread starts. A failed
    // tick is only logged, so the loop goes on.
    app.clock->sleep_for(2s);
    if (auto ticked = fullscreen_tick(app); !ticked) log_line(fmt::format("[fullscreen] tick 失败: {}", ticked.error()));
}

void fullscreen_watcher_thread(App app) {
    for (;;) fullscreen_watch_once(app);
}

void start_fullscreen_watcher(App app) {
    // Runs for the life of the process; a failure to start it throws out of the start-up.
    std::thread(fullscreen_watcher_thread, app).detach();
}

}  // namespace ori
