// Wallpaper windows in the desktop's window layer, behind the icons: finding the layer, creating,
// re-parenting, placing and clipping the windows, and releasing them again.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "config/app_config.h"
#include "src/common/log.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

// Turned on by attach_wallpapers the first time SetParent is refused. Once on,
// build_wallpaper_window creates every later window in a DPI-unaware thread context.
std::atomic<bool> dpi_unaware_mode{false};

namespace {

using namespace std::chrono_literals;
using win32::Hwnd;
using win32::Rect;

// Sent to the Progman window before each layer search; the reply is awaited up to
// kSpawnWorkerTimeoutMs.
constexpr unsigned kSpawnWorkerMessage = 0x052C;
constexpr unsigned kSpawnWorkerTimeoutMs = 1000;
// Five search attempts, each preceded by its delay. Together they sleep 0+100+300+600+1000 = 2000
// ms, plus up to 1000 ms of send timeout per attempt.
constexpr std::chrono::milliseconds kAttemptDelays[] = {0ms, 100ms, 300ms, 600ms, 1000ms};
// How many following siblings of the icon view are checked for a WorkerW.
constexpr int kFormASiblings = 16;
constexpr int kClassBufferUnits = 64;
// Up to 250 handle requests, 20 ms apart: about 250 × 20 ms = 5 s before wait_for_handle gives up.
constexpr int kHandleRequests = 250;
constexpr auto kHandleInterval = 20ms;
// Caps how many children of each window are resized at each level. The depth of the recursion is
// not capped.
constexpr int kFillChildrenPerLevel = 16;
// After the DPI switch, old windows are awaited for at most 2 s, polling every 20 ms (about 100
// polls). After that the rebuild goes ahead regardless.
constexpr auto kDestroyWait = 2s;
constexpr auto kDestroyPoll = 20ms;

// Style bits cleared on attach before WS_CHILD is added; the ex-style mask is cleared with nothing
// added. Detach clears a narrower mask and adds WS_POPUP.
constexpr win32::LongPtr kAttachStyleRemoved = 0xC0C40000LL;
constexpr win32::LongPtr kAttachExStyleRemoved = 0x00000301LL;
constexpr win32::LongPtr kDetachStyleRemoved = 0xC0000000LL;
constexpr unsigned kFirstPlacementFlags = win32::SWP_FRAMECHANGED | win32::SWP_SHOWWINDOW;
constexpr unsigned kSecondPlacementFlags = win32::SWP_NOZORDER | win32::SWP_NOACTIVATE;
// Used on every former parent after detach, so the area the windows covered is repainted at once,
// children included.
constexpr unsigned kRepaintFlags = win32::RDW_INVALIDATE | win32::RDW_ERASE | win32::RDW_ALLCHILDREN | win32::RDW_UPDATENOW;

// Duplicated from apply.cpp; both files must agree on the label prefix.
constexpr std::string_view kWallpaperPrefix = "wallpaper-";
const std::u16string kProgmanClass = u"Progman";
const std::u16string kDefViewClass = u"SHELLDLL_DefView";
const std::u16string kWorkerWClass = u"WorkerW";

constexpr const char* kNoProgmanError =
    "未找到桌面窗口 Progman，已停止挂载动态壁纸（可能与 Wallpaper Engine 等壁纸软件冲突，或 explorer "
    "刚重启）。请完全退出其他壁纸软件后重试；若仍失败，请重启资源管理器（explorer）后再试";
constexpr const char* kNoIconHostError =
    "未找到桌面图标层 SHELLDLL_DefView（若隐藏了桌面图标，请右键桌面 → 查看 → 勾选「显示桌面图标」后重试；若 "
    "explorer 正在重建桌面，请稍后重试）";
constexpr const char* kNoDefViewError = "定位桌面图标层失败，请稍后重试";
constexpr const char* kParentNotSetError = "挂载到桌面层失败: 父子关系未建立（SetParent 返回 NULL）";
// The substring attach_wallpapers looks for in an error. Only kParentNotSetError contains it, so
// only that failure triggers the DPI-unaware rebuild.
constexpr std::string_view kParentNotSetMarker = "SetParent 返回 NULL";

// The event-loop thread's DPI context from before the last switch to DPI-unaware. Written and
// read by the posted closures on that thread; the mutex only makes reads from elsewhere safe.
std::mutex saved_dpi_mutex;
// Written by enter_dpi_unaware_context on the event-loop thread. Each switch overwrites it;
// restore_dpi_context reads it but does not clear it.
std::optional<win32::DpiContext> saved_dpi_slot;

// Where wallpaper windows are parented. In the fallback, insert_after is the icon view, so windows
// sit directly below it in z-order; otherwise 0 places them on top within the layer.
struct Layer {
    Hwnd window = 0;
    Hwnd insert_after = 0;  // HWND_TOP unless placed below the icon view
};

bool is_wallpaper_label(const std::string& text) {
    return text.size() >= kWallpaperPrefix.size() && text.starts_with(kWallpaperPrefix);
}

// Rust-style debug form of an optional name: None, or Some("…") with escapes.
std::string debug_form(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *name) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\")";
    return out;
}

// Hexadecimal with a 0x prefix, for log lines.
std::string hwnd_hex(Hwnd window) { return fmt::format("{:#x}", window); }

// Reinterprets the unsigned monitor size as signed for the coordinate arithmetic.
std::int32_t i32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

std::string window_position_error(win32::Dword code) {
    return fmt::format("调整壁纸窗口位置失败: {}", win32::windows_error_text(code));
}

// The next label of `labels`, from `*position` on, that is a wallpaper window's label (and the
// given one, when a label is given).
std::optional<std::string> next_wallpaper_window_for_label(const std::vector<std::string>& labels,
                                                           std::size_t* position,
                                                           const std::optional<std::string>& label) {
    // *position advances past every label examined, including skipped ones, so repeated calls walk
    // the list once and never return a label twice.
    while (*position < labels.size()) {
        const std::string& candidate = labels[(*position)++];
        if (!is_wallpaper_label(candidate)) continue;
        if (label && candidate != *label) continue;
        return candidate;
    }
    return std::nullopt;
}

void enter_dpi_unaware_context(win32::DesktopApi* desktop) {
    // The previous context is kept so restore_dpi_context can put it back after the window is
    // built.
    win32::DpiContext previous = desktop->set_thread_dpi_awareness_context(win32::DPI_AWARENESS_CONTEXT_UNAWARE);
    std::lock_guard lock(saved_dpi_mutex);
    saved_dpi_slot = previous;
}

void restore_dpi_context(win32::DesktopApi* desktop) {
    std::optional<win32::DpiContext> saved;
    {
        std::lock_guard lock(saved_dpi_mutex);
        saved = saved_dpi_slot;
    }
    // With nothing saved, the thread's context is left as it is.
    if (saved) desktop->set_thread_dpi_awareness_context(*saved);
}

// One attempt of the layer search: wake Explorer, then look for the WorkerW behind the icons.
std::optional<Layer> search_layer(App app, Hwnd progman, int attempt) {
    win32::DesktopApi& d = *app.desktop;
    // Cleared first so that a zero result with no error code, which can be a timeout, is not
    // logged as a failure. A failed send is only logged; the search continues.
    d.set_last_error(0);
    if (d.send_message_timeout(progman, kSpawnWorkerMessage, 0, 0, win32::SMTO_ABORTIFHUNG, kSpawnWorkerTimeoutMs,
                               nullptr) == 0) {
        if (win32::Dword code = d.get_last_error(); code != 0)
            log_line(fmt::format("[wallpaper] 第 {} 轮 0x052C 发送失败（explorer 忙或挂起，错误码 {}）", attempt, code));
    }

    // The icon view's host may be Progman itself or a top-level WorkerW, depending on how the
    // desktop is arranged.
    Hwnd icon_host = find_icon_host(app, progman);
    if (!icon_host) return std::nullopt;
    Hwnd defview = d.find_window_ex(icon_host, 0, kDefViewClass, std::nullopt);
    if (!defview) return std::nullopt;

    // Form A: a WorkerW among the icon view's following siblings.
    Hwnd sibling = defview;
    for (int examined = 0; examined < kFormASiblings; ++examined) {
        sibling = d.find_window_ex(icon_host, sibling, std::nullopt, std::nullopt);
        if (!sibling) break;
        // The class name is compared using the unit count returned, so the buffer need not end in
        // a null.
        char16_t buffer[kClassBufferUnits] = {};
        int units = d.get_class_name(sibling, buffer, kClassBufferUnits);
        if (units > 0 && std::u16string_view(buffer, static_cast<std::size_t>(units)) == kWorkerWClass) {
            log_line("[wallpaper] 挂载层形态 A：DefView 同级的 WorkerW");
            return Layer{sibling, 0};
        }
    }

    // Form B/C: the first top-level WorkerW after the icon host.
    if (Hwnd worker = d.find_window_ex(0, icon_host, kWorkerWClass, std::nullopt)) {
        log_line("[wallpaper] 挂载层形态 B/C：DefView 宿主之后的顶级 WorkerW");
        return Layer{worker, 0};
    }
    return std::nullopt;
}

// Returns the first layer any attempt finds. After five misses it falls back to the icon host
// itself, failing only if the host or its icon view cannot be found.
Result<Layer> find_layer(App app, Hwnd progman) {
    for (int attempt = 1; attempt <= static_cast<int>(std::size(kAttemptDelays)); ++attempt) {
        auto delay = kAttemptDelays[attempt - 1];
        if (delay > 0ms) app.clock->sleep_for(delay);
        if (auto layer = search_layer(app, progman, attempt)) return *layer;
    }

    log_line("[wallpaper] 五轮重试后仍未找到 WorkerW，改用兜底挂载（DefView 宿主）");
    Hwnd icon_host = find_icon_host(app, progman);
    if (!icon_host) return fail(kNoIconHostError);
    Hwnd defview = app.desktop->find_window_ex(icon_host, 0, kDefViewClass, std::nullopt);
    if (!defview) return fail(kNoDefViewError);
    log_line(fmt::format("[wallpaper] 兜底挂载：宿主 hwnd={}，DefView hwnd={}", hwnd_hex(icon_host), hwnd_hex(defview)));
    // Inside the icon host directly below the icon view.
    return Layer{icon_host, defview};
}

// Position and size are converted to logical units by dividing by the scale. For example, a
// monitor at x=3840 with scale 1.5 gets x=2560, and a width of 2560 becomes about 1706.67.
shell::WindowSpec wallpaper_window_spec(const std::string& label, const shell::Monitor& monitor) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = "wallpaper.html";
    spec.title = "Morvelane Wallpaper";
    spec.skip_taskbar = true;
    spec.resizable = false;
    spec.visible = false;
    spec.decorations = false;
    spec.browser_args = std::string(webview_browser_args);
    const double scale = monitor.scale_factor;
    spec.position = std::pair{static_cast<double>(monitor.x) / scale, static_cast<double>(monitor.y) / scale};
    spec.inner_size = std::pair{static_cast<double>(monitor.width) / scale, static_cast<double>(monitor.height) / scale};
    return spec;
}

// Builds the window; while DPI-unaware mode is on, the event-loop thread is switched to
// DPI-unaware around the build (the shell runs posted work and builds in request order).
Status build_wallpaper_window(App app, const std::string& label, const shell::Monitor& monitor) {
    const shell::WindowSpec spec = wallpaper_window_spec(label, monitor);
    win32::DesktopApi* desktop = app.desktop;
    Status built;
    // When posting the enter step fails, the window is built in the default context and no restore
    // is posted. The restore runs only after the build has been requested.
    if (dpi_unaware_mode.load()) {
        auto entered = app.sh().run_on_main_thread([desktop] { enter_dpi_unaware_context(desktop); });
        if (!entered) {
            log_line(fmt::format("[wallpaper] 切换线程 DPI 上下文失败，按默认上下文创建: {}", entered.error()));
            built = app.sh().build_window(spec);
        } else {
            built = app.sh().build_window(spec);
            auto restored = app.sh().run_on_main_thread([desktop] { restore_dpi_context(desktop); });
            if (!restored)
                log_line(fmt::format("[wallpaper] 恢复线程 DPI 上下文投递失败（不影响已创建窗口）: {}", restored.error()));
        }
    } else {
        built = app.sh().build_window(spec);
    }
    if (!built) return fail(fmt::format("创建壁纸窗口 {} 失败: {}", label, built.error()));
    return {};
}

// The first failure is logged once. The request count is checked after sleeping, so the 250th
// failure returns after the last 20 ms wait.
Result<Hwnd> wait_for_handle(App app, const std::string& label) {
    for (int request = 1;; ++request) {
        auto handle = app.sh().native_handle(label);
        if (handle) return *handle;
        if (request == 1) log_line(fmt::format("[wallpaper] {}: 窗口句柄未就绪，等待中（{}）", label, handle.error()));
        app.clock->sleep_for(kHandleInterval);
        if (request >= kHandleRequests) return fail(fmt::format("等待窗口句柄超时: {}", label));
    }
}

// Re-parents, places and clips one window over its monitor.
Status attach_window(App app, Hwnd window, const std::string& label, const shell::Monitor& monitor, const Layer& layer,
                     const Rect& layer_rect) {
    win32::DesktopApi& d = *app.desktop;
    // Monitor coordinates are screen coordinates; subtracting the layer's left and top turns them
    // into the child's position. For example, with the layer at left=-1920, a monitor at x=0 goes
    // to x=1920.
    const std::int32_t mx = monitor.x, my = monitor.y;
    const std::int32_t mw = i32(monitor.width), mh = i32(monitor.height);

    log_line(fmt::format("[wallpaper] {}: monitor={} pos=({},{}) size={}x{} scale={} dpi={}", label,
                         debug_form(monitor.name), monitor.x, monitor.y, monitor.width, monitor.height,
                         monitor.scale_factor, d.get_dpi_for_window(window)));

    const win32::LongPtr style = d.get_window_long_ptr(window, win32::GWL_STYLE);
    // The window is made a child before set_parent, so it is already a child window when it is
    // moved into the layer.
    d.set_window_long_ptr(window, win32::GWL_STYLE, (style & ~kAttachStyleRemoved) | win32::WS_CHILD);
    const win32::LongPtr ex_style = d.get_window_long_ptr(window, win32::GWL_EXSTYLE);
    d.set_window_long_ptr(window, win32::GWL_EXSTYLE, ex_style & ~kAttachExStyleRemoved);

    // The last error is read as SetParent left it; it is deliberately not reset before the call.
    if (d.set_parent(window, layer.window) == 0) {
        const win32::Dword code = d.get_last_error();
        if (code != 0) return fail(fmt::format("挂载到桌面层失败: {}", win32::windows_error_text(code)));
        log_line(fmt::format("[wallpaper] {}: SetParent 返回 NULL 且错误码为 0，以 GetParent 校验实际挂载结果", label));
        if (d.get_parent(window) != layer.window) return fail(kParentNotSetError);
    }

    if (!d.set_window_pos(window, layer.insert_after, mx - layer_rect.left, my - layer_rect.top, mw, mh,
                          kFirstPlacementFlags))
        return fail(window_position_error(d.get_last_error()));

    // A rect or point that cannot be read counts as zero, which makes the insets zero and the
    // second placement match the first.
    Rect client{};
    win32::Point origin{};
    Rect frame{};
    if (!d.get_client_rect(window, &client)) client = {};
    if (!d.client_to_screen(window, &origin)) origin = {};
    if (!d.get_window_rect(window, &frame)) frame = {};
    const std::int32_t dx = origin.x - frame.left;
    const std::int32_t dy = origin.y - frame.top;
    // The inset on the right. For example, with frame.right=1936, origin.x=8, client.left=0 and
    // client.right=1920, it is 1936-(8+1920)+0 = 8.
    const std::int32_t right = frame.right - (origin.x + client.right) + client.left;
    const std::int32_t bottom = frame.bottom - (origin.y + client.bottom) + client.top;
    log_line(fmt::format("[wallpaper] {}: client inset dx={} dy={} right={} bottom={}", label, dx, dy, right, bottom));

    // Place again so that the client area, not the outer frame, covers the monitor.
    d.set_window_pos(window, win32::kHwndTop, mx - (layer_rect.left + dx), my - (layer_rect.top + dy),
                     dx + mw + right, dy + mh + bottom, kSecondPlacementFlags);

    Rect after{};
    if (!d.get_window_rect(window, &after)) after = {};
    log_line(fmt::format("[wallpaper] {}: window rect after: left={} top={} right={} bottom={}", label, after.left,
                         after.top, after.right, after.bottom));

    // Children are stretched to the monitor size at 0,0 so the page content fills the client area.
    fill_child_windows(app, window, mw, mh);

    // The region, in window coordinates, covers only the client area, from dx to dx+mw. This hides
    // the frame that the second placement pushed off the monitor.
    d.set_window_rgn(window, d.create_rect_rgn(dx, dy, dx + mw, dy + mh), 1);
    return {};
}

}  // namespace

// Progman is the host when it holds the icon view directly; otherwise the host is the first
// top-level WorkerW that holds one. 0 means none was found.
win32::Hwnd find_icon_host(App app, win32::Hwnd progman) {
    win32::DesktopApi& d = *app.desktop;
    if (d.find_window_ex(progman, 0, kDefViewClass, std::nullopt)) return progman;
    Hwnd worker = 0;
    while ((worker = d.find_window_ex(0, worker, kWorkerWClass, std::nullopt)) != 0)
        if (d.find_window_ex(worker, 0, kDefViewClass, std::nullopt)) return worker;
    return 0;
}

void fill_child_windows(App app, win32::Hwnd window, std::int32_t width, std::int32_t height) {
    win32::DesktopApi& d = *app.desktop;
    // Each level walks at most 16 siblings and recurses into each before moving to the next.
    Hwnd child = d.get_window(window, win32::GW_CHILD);
    for (int count = 0; child && count < kFillChildrenPerLevel; ++count) {
        d.set_window_pos(child, win32::kHwndTop, 0, 0, width, height, kSecondPlacementFlags);
        fill_child_windows(app, child, width, height);
        child = d.get_window(child, win32::GW_HWNDNEXT);
    }
}

std::vector<std::string> collect_wallpaper_windows_for_label(App app, const std::optional<std::string>& label) {
    const std::vector<std::string> labels = app.sh().window_labels();
    std::vector<std::string> found;
    std::size_t position = 0;
    while (auto next = next_wallpaper_window_for_label(labels, &position, label)) found.push_back(std::move(*next));
    return found;
}

std::optional<win32::DpiContext> saved_dpi_context() {
    std::lock_guard lock(saved_dpi_mutex);
    return saved_dpi_slot;
}

Status create_and_attach_windows(App app, const std::optional<std::string>& label) {
    log_line(label ? fmt::format("[wallpaper] attach v4 (force-fill + fallback) [{}]", *label)
                   : std::string("[wallpaper] attach v4 (force-fill + fallback)"));

    win32::DesktopApi& d = *app.desktop;
    const Hwnd progman = d.find_window(kProgmanClass, std::nullopt);
    // Without Progman there is nothing to search, so no window is built.
    if (!progman) return fail(kNoProgmanError);

    // The layer and its rect are found once and shared by every monitor in this call.
    auto layer = find_layer(app, progman);
    if (!layer) return fail(layer.error());

    Rect layer_rect{};
    if (!d.get_window_rect(layer->window, &layer_rect))
        return fail(fmt::format("获取桌面区域失败: {}", win32::windows_error_text(d.get_last_error())));
    log_line(fmt::format("[wallpaper] WorkerW rect: left={} top={} right={} bottom={}", layer_rect.left, layer_rect.top,
                         layer_rect.right, layer_rect.bottom));

    auto monitors = list_monitors(app);
    if (!monitors) return fail(monitors.error());

    for (std::size_t index = 0; index < monitors->size(); ++index) {
        const shell::Monitor& monitor = (*monitors)[index];
        const std::string window_label = wallpaper_label(monitor, index);
        // With a label, only the matching monitor's window is built and attached; its label comes
        // from wallpaper_label with the monitor's index.
        if (label && window_label != *label) continue;

        // An existing window is reused and only re-attached.
        if (!app.sh().has_window(window_label)) {
            if (auto built = build_wallpaper_window(app, window_label, monitor); !built) return built;
        }
        // Closed meanwhile: nothing to attach for this monitor.
        if (!app.sh().has_window(window_label)) continue;

        // The first failing monitor ends the call; monitors after it are left untouched.
        auto window = wait_for_handle(app, window_label);
        if (!window) return fail(window.error());

        if (auto attached = attach_window(app, *window, window_label, monitor, *layer, layer_rect); !attached)
            return attached;
    }
    return {};
}

Status attach_wallpapers(App app, const std::optional<std::string>& label) {
    Status first = create_and_attach_windows(app, label);
    if (first) return first;
    // Any other error is returned as it is, with no retry.
    if (first.error().find(kParentNotSetMarker) == std::string::npos) return first;
    // Only one caller per process gets to rebuild; everyone else returns the error.
    if (dpi_unaware_mode.exchange(true)) return first;

    log_line("[wallpaper] SetParent 被桌面宿主拒绝，切换 DPI-unaware 创建模式，重建壁纸窗口重试");
    // Old windows were created in the former context, so they are destroyed and recreated under
    // the DPI-unaware context.
    for (const std::string& doomed : collect_wallpaper_windows_for_label(app, label))
        if (app.sh().has_window(doomed)) (void)app.sh().destroy_window(doomed);

    const auto deadline = app.clock->now() + kDestroyWait;
    while (app.clock->now() < deadline && !collect_wallpaper_windows_for_label(app, label).empty())
        app.clock->sleep_for(kDestroyPoll);

    // Runs even if some windows still exist after the wait.
    return create_and_attach_windows(app, label);
}

Status detach_wallpapers(App app, const std::optional<std::string>& label) {
    win32::DesktopApi& d = *app.desktop;
    std::vector<Hwnd> former_parents;
    // The first window whose handle cannot be obtained ends the call; windows after it stay
    // attached.
    for (const std::string& window_label : collect_wallpaper_windows_for_label(app, label)) {
        auto handle = app.sh().native_handle(window_label);
        if (!handle) return fail(fmt::format("获取窗口句柄失败: {}", handle.error()));
        const Hwnd window = *handle;
        d.show_window(window, win32::SW_HIDE);
        // A zero region removes the clipping that attach_window set.
        d.set_window_rgn(window, 0, 0);
        // Each parent is recorded once, so a layer that held several windows is repainted only
        // once.
        if (Hwnd parent = d.get_parent(window);
            parent && std::find(former_parents.begin(), former_parents.end(), parent) == former_parents.end())
            former_parents.push_back(parent);
        const win32::LongPtr style = d.get_window_long_ptr(window, win32::GWL_STYLE);
        d.set_window_long_ptr(window, win32::GWL_STYLE, (style & ~kDetachStyleRemoved) | win32::WS_POPUP);
        // Parent 0 returns the window to top level, matching the WS_POPUP style set just before.
        d.set_parent(window, 0);
    }
    for (Hwnd parent : former_parents) d.redraw_window(parent, nullptr, 0, kRepaintFlags);
    return {};
}

}  // namespace ori
