// The tray icon and its menu: the program's controls while the main window is hidden.
#include "src/lib/tray.h"

#include <fmt/format.h>

#include "src/common/app_state.h"
#include "src/common/log.h"
#include "src/lib/entry.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

// Menu items are built in kItems order, and the first failure ends the whole tray. The menu below
// and the PauseMenuItem pick items by index, so reordering kItems changes which entry is which.
Status create_tray(App app) {
    shell::Shell& sh = app.sh();
    struct ItemText {
        const char* id;
        const char* text;
    };
    static constexpr ItemText kItems[] = {
        {"show", "显示主窗口"}, {"pause", "暂停壁纸"}, {"start", "启动动态壁纸"}, {"stop", "恢复静态壁纸"}, {"quit", "退出"},
    };
    std::vector<std::shared_ptr<shell::MenuItem>> items;
    for (const auto& [id, text] : kItems) {
        auto item = sh.create_menu_item(id, text, true, std::nullopt);
        if (!item) return fail(item.error());
        items.push_back(*item);
    }
    // A null entry stands for a separator line between groups.
    const shell::MenuEntry separator{nullptr};
    std::vector<shell::MenuEntry> menu{{items[0]}, {items[1]}, separator, {items[2]}, {items[3]}, separator, {items[4]}};

    sh.manage(std::make_shared<PauseMenuItem>(PauseMenuItem{items[1]}));

    shell::TraySpec spec;
    spec.id = "main-tray";
    spec.tooltip = "Oriselle";
    spec.menu = std::move(menu);
    // A left click does not open the menu; on_tray_icon_event uses it to show the main window
    // instead.
    spec.menu_on_left_click = false;
    // The icon is set only when the context has a default window icon; otherwise the spec keeps
    // its default.
    if (auto context = sh.context(); context && context->default_window_icon) spec.icon = context->default_window_icon;
    spec.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
    spec.on_icon_event = [app](const shell::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    return sh.create_tray(std::move(spec));
}

void on_tray_menu_event(App app, const std::string& id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "pause") {
        // Toggles against the current user_paused value; a failure is only logged.
        if (auto paused = apply_user_pause(app, !user_paused.load()); !paused)
            log_line(fmt::format("[tray] 切换暂停失败: {}", paused.error()));
    } else if (id == "start") {
        // Runs on the runtime, not the event loop; the task only logs its outcome.
        app.sh().runtime().spawn([app] { resume_last_wallpaper_task(app); });
    } else if (id == "stop") {
        app.sh().runtime().spawn([app] { restore_static_wallpaper_task(app); });
    } else if (id == "quit") {
        quit_program(app);
    }
}

void quit_program(App app) {
    // Ends the start-up waits first, so the detached waiting jobs return without posting more work
    // to the main thread.
    end_startup_waits();
    // Leave the static wallpaper visible; the saved assignment stays for the next start.
    (void)detach_wallpapers(app, std::nullopt);
    app.sh().exit(0);
}

void announce_tray_hosting(App app) {
    // The payload is the string "true" or "false".
    app.sh().on_tray_hosted_changed([app](bool hosted) { (void)app.sh().emit("tray:hosted", hosted ? "true" : "false"); });
}

void on_tray_icon_event(App app, const shell::TrayIconEvent& event) {
    // Only the release of a left-button click shows the window.
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::TrayIconEvent::Button::Left &&
        event.state == shell::TrayIconEvent::ButtonState::Up)
        show_main_window(app);
}

void resume_last_wallpaper_task(App app) {
    auto outcome = [&]() -> Status {
        auto last = copy_last_applied_media();
        if (!last) return fail(last.error());
        // The copy can hold nothing when no live wallpaper was applied in this run; that case
        // fails separately from a read error.
        if (!*last) return fail("本次运行尚未设置过动态壁纸");
        return apply_wallpaper(app, **last, std::nullopt);
    }();
    if (!outcome) log_line(fmt::format("[tray] 启动动态壁纸失败: {}", outcome.error()));
}

void restore_static_wallpaper_task(App app) {
    if (auto cleared = clear_wallpaper(app, std::nullopt); !cleared)
        log_line(fmt::format("[tray] 恢复静态壁纸失败: {}", cleared.error()));
}

}  // namespace ori
