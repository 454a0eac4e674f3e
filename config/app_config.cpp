/*
 * Assembles the program's fixed shell configuration into one AppContext, which build_app_context
 * returns as a shared read-only object. Helpers in the anonymous namespace each build one piece:
 * the content security policy string, the main window, and the permission sets. build_app_context
 * combines these with the product constants from app_config.h and with the page table, script
 * hashes and icon from the embedded asset table. Nothing is cached, so each call builds a fresh
 * context.
 */
#include "config/app_config.h"

#include <string>
#include <vector>

#include "config/embedded_assets.h"

namespace ori {
namespace {

// Host names under which the shell serves its asset and IPC origins in their http(s) forms.
constexpr const char* kAssetHttpOrigin = "http://asset.localhost";
constexpr const char* kAssetHttpsOrigin = "https://asset.localhost";
constexpr const char* kIpcHttpOrigin = "http://ipc.localhost";

std::string content_security_policy() {
    const std::string media_sources = std::string("'self' asset: ") + kAssetHttpOrigin + " " + kAssetHttpsOrigin;
    // Inline styles are allowed but scripts fall under default-src 'self'; connect-src adds the
    // ipc: scheme and only the http form of the IPC host.
    return "default-src 'self'; img-src " + media_sources + "; media-src " + media_sources +
           "; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: " + kIpcHttpOrigin;
}

shell::ConfiguredWindow main_window() {
    shell::ConfiguredWindow window;
    window.label = "main";
    window.page = "index.html";
    window.title = std::string(kProductName);
    window.width = 860;
    window.height = 600;
    // min_size is width 700 by height 500, below the 860 by 600 default size, so the window can
    // shrink only a little.
    window.min_size = std::pair{700.0, 500.0};
    window.centered = true;
    // visible is false, so the window is created hidden.
    window.visible = false;
    // The main window takes the same extra browser arguments that app_config.h declares for every
    // web view, including the autoplay policy flag.
    window.browser_args = std::string(webview_browser_args);
    return window;
}

// The shell's default core set: application facts and listeners, events, images, menus,
// paths, resources, tray, the web-view queries and the read-only window queries.
shell::PermissionSet core_default() {
    // Each entry is written "module|command"; this set grants queries and listeners but only
    // read-only window commands plus the maximize toggle.
    return {"core:default",
            {
                "app|version", "app|name", "app|tauri_version", "app|identifier", "app|bundle_type",
                "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
                "event|listen", "event|unlisten", "event|emit", "event|emit_to",
                "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
                "menu|new", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at",
                "menu|items", "menu|get", "menu|popup", "menu|create_default", "menu|set_as_app_menu",
                "menu|set_as_window_menu", "menu|text", "menu|set_text", "menu|is_enabled", "menu|set_enabled",
                "menu|set_accelerator", "menu|set_as_windows_menu_for_nsapp", "menu|set_as_help_menu_for_nsapp",
                "menu|is_checked", "menu|set_checked", "menu|set_icon",
                "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname",
                "path|extname", "path|basename", "path|is_absolute",
                "resources|close",
                "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_menu",
                "tray|set_tooltip", "tray|set_title", "tray|set_visible", "tray|set_temp_dir_path",
                "tray|set_icon_as_template", "tray|set_show_menu_on_left_click", "tray|set_icon_with_as_template",
                "webview|get_all_webviews", "webview|webview_position", "webview|webview_size",
                "webview|internal_toggle_devtools",
                "window|get_all_windows", "window|scale_factor", "window|inner_position", "window|outer_position",
                "window|inner_size", "window|outer_size", "window|is_fullscreen", "window|is_minimized",
                "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
                "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible",
                "window|is_enabled", "window|is_always_on_top", "window|title", "window|theme",
                "window|current_monitor", "window|primary_monitor", "window|monitor_from_point",
                "window|available_monitors", "window|cursor_position", "window|activity_name",
                "window|scene_identifier", "window|internal_toggle_maximize",
            }};
}

// Four sets in all: the core set and the default sets for autostart, dialogs and the opener, each
// listing its allowed commands.
std::vector<shell::PermissionSet> granted_sets() {
    return {
        core_default(),
        {"autostart:default", {"autostart|enable", "autostart|disable", "autostart|is_enabled"}},
        {"dialog:default", {"dialog|message", "dialog|ask", "dialog|confirm", "dialog|open", "dialog|save"}},
        {"opener:default", {"opener|open_url", "opener|reveal_item_in_dir"}},
    };
}

}  // namespace

std::shared_ptr<const shell::AppContext> build_app_context() {
    auto context = std::make_shared<shell::AppContext>();
    context->product_name = std::string(kProductName);
    context->version = std::string(kVersion);
    context->identifier = std::string(kIdentifier);
    context->package = {std::string(kProductName), std::string(kVersion), "you", "Oriselle - Windows 动态壁纸工具",
                        "morvelane"};
    context->windows = {main_window()};
    context->content_security_policy = content_security_policy();
    // Asset access is limited to files anywhere under the wallpapers and backup folders; the
    // patterns keep the $APPLOCALDATA placeholder as written.
    context->asset_scope = {"$APPLOCALDATA/wallpapers/**/*", "$APPLOCALDATA/backup/**/*"};
    // One capability applies all four permission sets to the window labelled main, to any window
    // matching wallpaper-*, and to the one labelled warmup.
    context->capabilities = {shell::Capability{{"main", "wallpaper-*", "warmup"}, true, granted_sets()}};
    const auto& rgba = embedded::default_icon_rgba();
    // The size is fixed at 32 by 32 to match the embedded RGBA buffer, 32 × 32 × 4 = 4,096 bytes.
    context->default_window_icon = shell::Icon{32, 32, rgba};
    context->assets = embedded::assets();
    // These hashes are the 'sha256-…' sources of the embedded scripts, in path order.
    context->script_hashes = embedded::script_hashes();
    context->dev_url = "http://localhost:5173";
    return context;
}

}  // namespace ori
