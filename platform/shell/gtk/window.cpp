// Windows: building them from a WindowSpec, the window operations, their events, and the link
// to the desktop window model (registration, and carrying the model's changes to GTK).
#include <fmt/format.h>

#include <sstream>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/webext/messages.h"
#include "platform/shell/gtk/x11_monitors.h"
#include "platform/shell/page_message.h"
#include "src/common/log.h"

namespace ori::shell::gtk {

namespace {

// The page of the wallpaper windows (and of the warm-up window, which loads the same page).
constexpr std::string_view kWallpaperPage = "wallpaper.html";

int scale_of(const WindowRec& w) { return w.window ? std::max(1, gtk_widget_get_scale_factor(w.window)) : 1; }

// Outer frame and client inset in physical screen pixels, from what the window system knows now.
void measure(const WindowRec& w, win32::Rect& frame, win32::Rect& inset) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    int scale = scale_of(w);
    if (!gw) {
        frame = {};
        inset = {};
        return;
    }
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gw, &outer);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    int cw = gdk_window_get_width(gw), ch = gdk_window_get_height(gw);
    frame = {outer.x * scale, outer.y * scale, (outer.x + outer.width) * scale, (outer.y + outer.height) * scale};
    inset = {(ox - outer.x) * scale, (oy - outer.y) * scale, (outer.x + outer.width - ox - cw) * scale,
             (outer.y + outer.height - oy - ch) * scale};
}

void fire(WindowRec& w, WindowEvent::Kind kind) {
    if (w.hooks.empty()) return;
    auto hooks = w.hooks;
    WindowEvent event{kind, w.spec.label, false};
    for (auto& hook : hooks) hook(event);
}

// Shown and really on the screen: a window that the window manager or another client unmapped
// or minimised stays "visible" to GTK.
bool on_screen(const WindowRec& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (!gw || !gtk_widget_get_visible(w.window)) return false;
    return !(gdk_window_get_state(gw) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED));
}

void report_to_host(WindowRec& w) {
    if (!w.shell->host || w.applying || w.in_desktop_layer) return;
    win32::Hwnd hwnd = w.hwnd.load();
    if (!hwnd) return;
    win32::Rect frame, inset;
    measure(w, frame, inset);
    bool visible = on_screen(w);
    if (frame == w.reported_frame && visible == w.reported_visible) return;
    w.reported_frame = frame;
    w.reported_visible = visible;
    w.shell->host->update_window(hwnd, frame, visible);
}

// Both pages are dark, and a wallpaper window must not flash the theme's light window colour
// over the desktop while its page loads: the toplevel is black from its first expose on, in the
// X server's own fill as in GTK's paint, until the web view paints over it.
void paint_black_background(GtkWidget* window) {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: #000000; background-image: none; }", -1, nullptr);
        return css;
    }();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(widget), &black);
    G_GNUC_END_IGNORE_DEPRECATIONS
    w.xid = x11_window_id(gtk_widget_get_window(widget));
    if (!w.shell->host || w.hwnd.load()) return;
    win32::Rect frame, inset;
    measure(w, frame, inset);
    w.reported_frame = frame;
    w.reported_visible = on_screen(w);
    w.hwnd = w.shell->host->register_window(w.spec.label, frame, inset, w.reported_visible, &w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    auto keep = w.shared_from_this();
    WindowEvent event{WindowEvent::Kind::CloseRequested, w.spec.label, false};
    auto hooks = w.hooks;
    for (auto& hook : hooks) hook(event);
    if (event.prevent_close) return TRUE;
    w.closing = true;
    return FALSE;  // GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    std::shared_ptr<WindowRec> keep;
    {
        std::lock_guard lock(w.shell->windows_mutex);
        auto& list = w.shell->windows;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->get() == &w) {
                keep = *it;
                list.erase(it);
                break;
            }
    }
    if (!keep) return;
    w.closing = true;
    // The web view is disposed after this handler; it must not call back into a gone record.
    if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
    g_clear_handle_id(&w.placement_check, g_source_remove);
    g_clear_handle_id(&w.withdraw_wait, g_source_remove);
    if (w.content) {
        g_signal_handlers_disconnect_by_data(w.content, &w);
        g_object_unref(w.content);
        w.content = nullptr;
    }
    win32::Hwnd hwnd = w.hwnd.exchange(0);
    if (w.shell->host && hwnd) w.shell->host->unregister_window(hwnd);
    fire(w, WindowEvent::Kind::Destroyed);
    w.view = nullptr;
    w.window = nullptr;
    // The desktop model may still be delivering a change to this sink on another thread, so the
    // record (now inert: no window) stays allocated for the life of the shell.
    std::lock_guard lock(w.shell->windows_mutex);
    w.shell->retired.push_back(std::move(keep));
}

// ---- placement in the desktop layer ----
//
// A window manager may place a window where it likes when it maps it, whatever position was set
// while the window was hidden, and may move it later (when the screen changes, say). So once the
// window has settled (no configure event for a moment), its real position and size are read
// from the X server and asked for again when they differ, a few times per placement at most so
// that a window manager that insists is not fought for ever.
constexpr guint kPlacementSettleMs = 120;
constexpr int kMaxPlacementCorrections = 6;

// Floor and ceiling of a division by a positive scale: a window in logical units rounded
// outwards never leaves a pixel of its monitor uncovered.
int floor_div(int value, int scale) { return value >= 0 ? value / scale : -((-value + scale - 1) / scale); }
int ceil_div(int value, int scale) { return -floor_div(-value, scale); }

gboolean check_placement(gpointer data) {
    auto w = static_cast<std::weak_ptr<WindowRec>*>(data)->lock();
    if (!w) return G_SOURCE_REMOVE;
    w->placement_check = 0;
    GdkWindow* gw = w->window ? gtk_widget_get_window(w->window) : nullptr;
    if (!gw || !w->in_desktop_layer || !gtk_widget_get_mapped(w->window)) return G_SOURCE_REMOVE;
    if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_WITHDRAWN) {
        // Shown, but the window manager unmapped it (fluxbox may, when it is hidden and shown
        // again quickly): shown once more.
        if (w->placement_corrections >= kMaxPlacementCorrections) return G_SOURCE_REMOVE;
        ++w->placement_corrections;
        trace(fmt::format("placement {}: unmapped by the window manager; shown again", w->spec.label));
        gtk_widget_hide(w->window);
        gtk_widget_show(w->window);
        gdk_window_lower(gtk_widget_get_window(w->window));
        return G_SOURCE_REMOVE;
    }
    const GdkRectangle& want = w->layer_place;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    if (x == want.x && y == want.y && width == want.width && height == want.height) return G_SOURCE_REMOVE;
    if (w->placement_corrections >= kMaxPlacementCorrections) return G_SOURCE_REMOVE;
    ++w->placement_corrections;
    // The position asked for is that of the window manager's frame, if it draws one.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    trace(fmt::format("placement {}: at ({},{}) {}x{}, wanted ({},{}) {}x{}; asked again", w->spec.label, x, y, width,
                      height, want.x, want.y, want.width, want.height));
    gtk_window_move(GTK_WINDOW(w->window), want.x - (x - frame.x), want.y - (y - frame.y));
    if (width != want.width || height != want.height) gtk_window_resize(GTK_WINDOW(w->window), want.width, want.height);
    return G_SOURCE_REMOVE;
}

void schedule_placement_check(WindowRec& w) {
    if (!w.in_desktop_layer) return;
    if (w.placement_check) g_source_remove(w.placement_check);
    w.placement_check = g_timeout_add_full(G_PRIORITY_DEFAULT, kPlacementSettleMs, check_placement,
                                           new std::weak_ptr<WindowRec>(w.weak_from_this()), [](gpointer data) {
                                               delete static_cast<std::weak_ptr<WindowRec>*>(data);
                                           });
}

gboolean on_map_changed_event(GtkWidget*, GdkEvent*, gpointer data) {
    schedule_placement_check(*static_cast<WindowRec*>(data));
    return FALSE;
}

// ---- hides held while the window manager takes a window ----
//
// A window hidden before the window manager has handled its map request can be lost: ctwm
// (4.0.3) then finds its own reparenting of the window into the frame still in its queue, takes
// it for the client's own, leaves the window in the frame and destroys the frame, and the
// window with it; GDK's next request on it ends the process (BadWindow). The warm-up window is
// shown and hidden at once. So a hide waits until the window manager has taken the window: it
// is mapped, or the window manager has set its WM_STATE (normal or iconic).
//
// The other way round, a window shown again before the window manager has let go of it after a
// hide can be lost as well: IceWM, still handling the hide, takes the window out of its frame,
// and then drops the map request that came to the frame, and the window stays unmapped for
// good (a monitor switched off and on again at once). So a show waits until the window manager
// has withdrawn the window (its WM_STATE withdrawn or removed), or at most kWithdrawWaitMs for
// a window manager that never says so.
constexpr guint kWithdrawWaitMs = 1000;

void show_widget(WindowRec& w, bool lower) {
    gtk_widget_show(w.window);
    if (lower) gdk_window_lower(gtk_widget_get_window(w.window));
}

gint64 ms_since_withdraw(const WindowRec& w) { return (g_get_monotonic_time() - w.withdraw_since) / 1000; }

void release_withdraw(WindowRec& w) {
    g_clear_handle_id(&w.withdraw_wait, g_source_remove);
    if (w.shown_before_withdraw) {
        // Shown after the wait while the window manager still had it: it may have dropped that
        // map. The placement check shows a window that is not mapped once more.
        w.shown_before_withdraw = false;
        trace(fmt::format("show {}: the window manager let go of the window {} ms after the hide, after it was shown; "
                          "checked again",
                          w.spec.label, ms_since_withdraw(w)));
        schedule_placement_check(w);
        return;
    }
    if (!w.show_held) return;
    w.show_held = false;
    trace(fmt::format("show {}: the window manager let go of the window {} ms after the hide; shown now", w.spec.label,
                      ms_since_withdraw(w)));
    show_widget(w, w.show_lowers);
}

gboolean on_withdraw_wait_over(gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    w.withdraw_wait = 0;
    if (!w.show_held) return G_SOURCE_REMOVE;
    // Still watched: a WM_STATE that comes later has the window checked again.
    w.show_held = false;
    w.shown_before_withdraw = true;
    trace(fmt::format("show {}: the window manager said nothing of the hide in {} ms; shown now", w.spec.label,
                      ms_since_withdraw(w)));
    show_widget(w, w.show_lowers);
    return G_SOURCE_REMOVE;
}

void hide_widget(WindowRec& w) {
    const bool managed = x11_window_managed(gtk_widget_get_window(w.window));
    gtk_widget_hide(w.window);
    g_clear_handle_id(&w.withdraw_wait, g_source_remove);
    w.shown_before_withdraw = false;
    if (!managed) return;
    w.withdraw_since = g_get_monotonic_time();
    w.withdraw_wait = g_timeout_add(kWithdrawWaitMs, on_withdraw_wait_over, &w);
}

void release_held_hide(WindowRec& w) {
    w.map_pending = false;
    if (!w.hide_held) return;
    w.hide_held = false;
    trace(fmt::format("hide {}: the window manager has the window; hidden now", w.spec.label));
    hide_widget(w);
}

void hide_toplevel(WindowRec& w) {
    if (w.show_held) {
        // Still hidden: the show waiting for the window manager is simply not carried out.
        w.show_held = false;
        return;
    }
    if (w.map_pending) {
        if (!w.hide_held) trace(fmt::format("hide {}: held until the window manager has the window", w.spec.label));
        w.hide_held = true;
        return;
    }
    hide_widget(w);
}

void show_toplevel(WindowRec& w, bool lower) {
    w.hide_held = false;
    if (w.withdraw_wait && !gtk_widget_get_visible(w.window)) {
        if (!w.show_held) trace(fmt::format("show {}: held until the window manager has let go of the window", w.spec.label));
        w.show_held = true;
        w.show_lowers = lower;
        return;
    }
    show_widget(w, lower);
}

void on_map(GtkWidget*, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    w.map_pending = true;
    report_to_host(w);
}

void on_unmap(GtkWidget*, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    w.map_pending = false;
    w.hide_held = false;
    report_to_host(w);
}

gboolean on_mapped_after(GtkWidget*, GdkEvent*, gpointer data) {
    release_held_hide(*static_cast<WindowRec*>(data));
    return FALSE;
}

gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    static const GdkAtom wm_state = gdk_atom_intern_static_string("WM_STATE");
    if (event->atom != wm_state) return FALSE;
    const bool managed = event->state == GDK_PROPERTY_NEW_VALUE && x11_window_managed(event->window);
    // A WM_STATE of withdrawn is the window manager's answer to an earlier hide.
    if (w.map_pending && managed) release_held_hide(w);
    else if ((w.withdraw_wait || w.shown_before_withdraw) && !managed) release_withdraw(w);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    schedule_placement_check(w);
    report_to_host(w);
    fire(w, WindowEvent::Kind::Moved);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    report_to_host(*static_cast<WindowRec*>(data));
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    fire(*static_cast<WindowRec*>(data), WindowEvent::Kind::Focused);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    const char* uri = webkit_web_view_get_uri(w.view);
    // The old document runs, and may still call, until the new one is committed.
    if (event == WEBKIT_LOAD_COMMITTED) {
        on_page_committed(w, uri ? uri : "");
        trace(fmt::format("page committed {}: {}", w.spec.label, uri ? uri : ""));
    }
    if (event == WEBKIT_LOAD_FINISHED) trace(fmt::format("page loaded {}: {}", w.spec.label, uri ? uri : ""));
}

// Windows only ever show the program's own pages: every other navigation (a link, a script, a
// dropped file or address) is refused and the page stays; no page opens a window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_page_uri(uri)) return FALSE;
    trace(fmt::format("navigation refused {}: {}", w.spec.label, uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    w.web_pid = 0;
    log_line(fmt::format("[shell] 窗口 {} 的网页进程已终止（原因 {}）", w.spec.label, static_cast<int>(reason)));
}

// The page says which web process it is in (see webext/messages.h).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kWebProcessMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
        guint32 pid = 0;
        g_variant_get(parameters, "(u)", &pid);
        w.web_pid = static_cast<int>(pid);
    }
    return TRUE;
}

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

// The browser switches the program gives every web view, mapped to what WebKit offers: the
// autoplay policy, and the occlusion tracking whose WebKit counterpart is the throttling of
// hidden pages (a wallpaper behind other windows must keep playing).
struct BrowserOptions {
    bool autoplay_without_gesture = false;
};

BrowserOptions apply_browser_args(WebKitSettings* settings, const std::string& args) {
    BrowserOptions options;
    std::istringstream in(args);
    std::string token;
    while (in >> token) {
        if (token == "--autoplay-policy=no-user-gesture-required") {
            options.autoplay_without_gesture = true;
            webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
            disable_feature(settings, "InvisibleAutoplayNotPermitted");
        } else if (token.starts_with("--disable-features=")) {
            std::istringstream list(token.substr(std::string_view("--disable-features=").size()));
            std::string name;
            while (std::getline(list, name, ','))
                if (name == "CalculateNativeWinOcclusion") {
                    disable_feature(settings, "HiddenPageDOMTimerThrottling");
                    disable_feature(settings, "HiddenPageDOMTimerThrottlingAutoIncreases");
                    disable_feature(settings, "HiddenPageCSSAnimationSuspension");
                }
        }
    }
    return options;
}

// Whether the wallpaper page is composited: yes, unless the engine's own switch turns
// compositing off (WEBKIT_DISABLE_COMPOSITING_MODE). The wallpaper is one video over the whole
// window on a busy desktop. Without compositing each frame waits for the page's main thread to
// paint it and for this process to take the picture: on a loaded machine (software GL, load 50
// on 8 cores) that showed 9 frames a second and 35 of 120 frames a loop at 99 ms of CPU per
// frame shown, against 19, 77 and 59 ms composited.
bool wallpaper_composited() {
    const char* off = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    return !(off && *off && std::string_view(off) != "0");
}

void set_logical_size(WindowRec& w, int width, int height) {
    if (!w.spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

}  // namespace

std::shared_ptr<WindowRec> find_window(const GtkShellState& s, const std::string& label) {
    std::lock_guard lock(s.windows_mutex);
    for (const auto& w : s.windows)
        if (w->spec.label == label && !w->closing) return w;
    return nullptr;
}

void load_held_page(WindowRec& w) {
    if (!w.page_held || !w.view) return;
    w.page_held = false;
    webkit_web_view_load_uri(w.view, GtkShell::page_url(w.spec.page).c_str());
}

Status build_window_now(GtkShellState& s, const WindowSpec& spec, bool hold_page) {
    if (find_window(s, spec.label)) return fail(fmt::format("窗口 {} 已存在", spec.label));
    auto context = s.ctx();
    if (!context || !s.web_context) return fail("应用尚未启动，无法创建窗口");
    auto rec = std::make_shared<WindowRec>();
    rec->shell = &s;
    rec->spec = spec;
    WindowRec& w = *rec;

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    paint_black_background(w.window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_resizable(win, spec.resizable);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_focus_on_map(win, spec.focused);

    w.content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("ORISELLE_DEVTOOLS") != nullptr);
    BrowserOptions options = apply_browser_args(settings, spec.browser_args);
    const bool wallpaper = spec.page == kWallpaperPage;
    const bool composited = wallpaper && wallpaper_composited();
    if (wallpaper)
        webkit_settings_set_hardware_acceleration_policy(
            settings, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Each frame of the composited page comes to this process as a picture in shared memory and
    // covers the whole window. Double-buffered, the toolkit paints it into a new window-sized
    // pixmap of the X server's and copies that to the window, per frame: the X server allocates
    // and clears 4 MB, then copies twice, and on a loaded machine a start often stayed on that
    // path (X server 22 to 44 CPU-s a minute, 3 to 20 frames a second, against about 5 and 25
    // to 30).
    // Painted straight into the window, with no background under it, a frame is one copy.
    if (wallpaper) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(w.window, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_widget_set_app_paintable(w.window, TRUE);
    }
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
        "autoplay", options.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
        nullptr);
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager",
                                          w.content, "settings", settings, "website-policies", policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    // Both pages are dark; a black view avoids a white flash before the first paint (a wallpaper
    // window would otherwise show white over the desktop while its video loads).
    const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
    webkit_web_view_set_background_color(w.view, &black);
    attach_bridge(s, w);
    // Drops of files and addresses do nothing: the view takes no drops at all.
    gtk_drag_dest_unset(GTK_WIDGET(w.view));
    // Without compositing the view paints each frame from its own backing store; it too paints
    // straight into the window (the toolkit draws a single-buffered widget only in its own
    // window's expose, and a double-buffered one inside a single-buffered window not at all).
    if (wallpaper && !composited) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(GTK_WIDGET(w.view), FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));

    int width = 800, height = 600;
    if (spec.inner_size) {
        width = static_cast<int>(spec.inner_size->first + 0.5);
        height = static_cast<int>(spec.inner_size->second + 0.5);
    }
    gtk_window_set_default_size(win, width, height);
    if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
    if (spec.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(spec.min_inner_size->first + 0.5);
        geometry.min_height = static_cast<int>(spec.min_inner_size->second + 0.5);
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) {
        gtk_window_move(win, static_cast<int>(spec.position->first), static_cast<int>(spec.position->second));
    } else if (spec.centered) {
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }

    g_signal_connect(w.window, "realize", G_CALLBACK(on_realize), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "map", G_CALLBACK(on_map), &w);
    g_signal_connect(w.window, "map-event", G_CALLBACK(on_map_changed_event), &w);
    g_signal_connect_after(w.window, "map-event", G_CALLBACK(on_mapped_after), &w);
    g_signal_connect(w.window, "unmap-event", G_CALLBACK(on_map_changed_event), &w);
    g_signal_connect(w.window, "unmap", G_CALLBACK(on_unmap), &w);
    g_signal_connect(w.window, "property-notify-event", G_CALLBACK(on_property_notify), &w);
    gtk_widget_add_events(w.window, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_process_terminated), &w);
    g_signal_connect(w.view, "user-message-received", G_CALLBACK(on_user_message), &w);

    {
        std::lock_guard lock(s.windows_mutex);
        s.windows.push_back(rec);
    }
    // Realised at once, so the native handle exists even for a window built hidden.
    gtk_widget_realize(w.window);
    w.page_held = true;
    if (!hold_page || spec.visible) load_held_page(w);
    if (spec.visible) {
        if (spec.focused) gtk_window_present(win);
        else gtk_widget_show(w.window);
    }
    return {};
}

void show_now(WindowRec& w) {
    if (!w.window) return;
    load_held_page(w);
    show_toplevel(w, false);
}

void hide_now(WindowRec& w) {
    if (w.window) hide_toplevel(w);
}

bool shown(const WindowRec& w) {
    return w.window && ((gtk_widget_get_visible(w.window) && !w.hide_held) || w.show_held);
}

void unminimize_now(WindowRec& w) {
    if (w.window) gtk_window_deiconify(GTK_WINDOW(w.window));
}

void minimize_now(WindowRec& w) {
    if (w.window) gtk_window_iconify(GTK_WINDOW(w.window));
}

void focus_now(WindowRec& w) {
    if (!shown(w)) return;
    gtk_window_present(GTK_WINDOW(w.window));
}

void destroy_now(WindowRec& w) {
    if (!w.window) return;
    w.closing = true;
    gtk_widget_destroy(w.window);
}

std::uint32_t video_window_of(const GtkShellState& s, int pid) {
    if (pid <= 0) return 0;
    std::lock_guard lock(s.windows_mutex);
    std::uint32_t found = 0;
    int pages = 0;
    for (const auto& w : s.windows) {
        if (w->closing || w->web_pid.load() != pid) continue;
        ++pages;
        if (w->spec.page == kWallpaperPage) found = w->xid.load();
    }
    return pages == 1 ? found : 0;
}

void destroy_all_windows(GtkShellState& s) {
    std::vector<std::shared_ptr<WindowRec>> all;
    {
        std::lock_guard lock(s.windows_mutex);
        all = s.windows;
    }
    for (auto& w : all) destroy_now(*w);
}

void WindowRec::apply_native_state(const win32::Rect& screen_rect, bool visible, bool in_layer) {
    std::weak_ptr<WindowRec> weak = weak_from_this();
    shell->run_or_post([weak, screen_rect, visible, in_layer] {
        if (auto w = weak.lock()) apply_native_now(*w, screen_rect, visible, in_layer);
    });
}

void apply_native_now(WindowRec& w, const win32::Rect& rect, bool visible, bool in_layer) {
    if (!w.window) return;
    GtkWindow* win = GTK_WINDOW(w.window);
    int scale = scale_of(w);
    w.applying = true;
    if (in_layer != w.in_desktop_layer) {
        // The window type can only change while the window is unmapped.
        bool was_visible = gtk_widget_get_visible(w.window);
        if (was_visible) hide_widget(w);
        w.in_desktop_layer = in_layer;
        gtk_window_set_type_hint(win, in_layer ? GDK_WINDOW_TYPE_HINT_DESKTOP : GDK_WINDOW_TYPE_HINT_NORMAL);
        gtk_window_set_decorated(win, in_layer ? FALSE : w.spec.decorations);
        gtk_window_set_keep_below(win, in_layer);
        gtk_window_set_skip_taskbar_hint(win, in_layer || w.spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, in_layer || w.spec.skip_taskbar);
        gtk_window_set_accept_focus(win, !in_layer);
        // A window that may not be resized keeps the natural size of its web view, which is the
        // size of the page laid out at the old size: it could grow with a monitor but never
        // shrink. In the layer nobody resizes it by hand; its size request keeps it at least as
        // large as the monitor the model gives it.
        gtk_window_set_resizable(win, in_layer || w.spec.resizable);
        if (in_layer) gtk_window_stick(win);
        else gtk_window_unstick(win);
    }
    if (in_layer) {
        // The model gives the frame; in the layer the window has none, so it is the client area.
        // In logical units it is rounded outwards, so that it covers the whole monitor.
        const int left = floor_div(rect.left, scale), top = floor_div(rect.top, scale);
        const int width = std::max(1, ceil_div(rect.right, scale) - left);
        const int height = std::max(1, ceil_div(rect.bottom, scale) - top);
        w.layer_place = {left, top, width, height};
        w.placement_corrections = 0;
        gtk_window_move(win, left, top);
        set_logical_size(w, width, height);
        schedule_placement_check(w);
    } else if (rect != w.reported_frame && rect.right > rect.left && rect.bottom > rect.top) {
        win32::Rect frame, inset;
        measure(w, frame, inset);
        int width = (rect.right - rect.left - inset.left - inset.right) / scale;
        int height = (rect.bottom - rect.top - inset.top - inset.bottom) / scale;
        gtk_window_move(win, rect.left / scale, rect.top / scale);
        if (width > 0 && height > 0) set_logical_size(w, width, height);
        w.reported_frame = rect;
    }
    if (visible) w.hide_held = false;
    if (visible && !gtk_widget_get_visible(w.window)) {
        gtk_window_set_focus_on_map(win, !in_layer && w.spec.focused);
        show_toplevel(w, in_layer);
    } else if (!visible && (gtk_widget_get_visible(w.window) || w.show_held)) {
        hide_toplevel(w);
    }
    w.reported_visible = visible;
    w.applying = false;
    trace(fmt::format("native state {}: rect=({},{},{},{}) visible={} layer={}", w.spec.label, rect.left, rect.top,
                      rect.right, rect.bottom, visible, in_layer));
}

}  // namespace ori::shell::gtk
