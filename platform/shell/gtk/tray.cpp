// The tray icon: a StatusNotifierItem on the session bus, its menu exported over
// com.canonical.dbusmenu for hosts that draw it themselves, and the same menu as a GTK menu for
// the item's ContextMenu call. Without a StatusNotifierWatcher (no session bus, or a desktop
// without one) the icon is an XEmbed system-tray icon instead, until a watcher appears.
//
// A left click (Activate, or the XEmbed icon's activation) reaches the icon handler as a
// left-button click, pressed then released.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <fmt/format.h>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/tray_sni.h"
#include "src/common/log.h"

namespace ori::shell {

// Everything the single tray owns. GtkShellState holds it through a shared_ptr, so callbacks copy
// that pointer and keep the tray alive while they run.
struct GtkShellState::Tray {
    TraySpec spec;
    // Ref-sunk on creation, so the tray owns it until destroy_tray releases it.
    GtkWidget* menu = nullptr;
    DbusmenuServer* menu_server = nullptr;
    // The root of the exported menu; each entry is appended to it as a child.
    DbusmenuMenuitem* menu_root = nullptr;
    std::unique_ptr<gtk::StatusNotifierItem> item;
    GdkPixbuf* icon = nullptr;
    GtkStatusIcon* status_icon = nullptr;  // the XEmbed fallback, made when first needed
    // Makes sure the missing-watcher line is logged only once per tray.
    bool fallback_logged = false;
    // Set by the watcher callback. Together with a live item, it means the icon is shown.
    bool sni_hosted = false;
};

namespace gtk {

namespace {

// The object path the menu server exports on, also given to the item as its menu path.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kFallbackIconName = "application-x-executable";

// A menu item the shell hands out. Its text can change from any thread, while the GTK widget and
// the exported item are made lazily on the loop thread and updated only there.
class GtkMenuItemHandle final : public MenuItem, public std::enable_shared_from_this<GtkMenuItemHandle> {
public:
    GtkMenuItemHandle(std::shared_ptr<MainQueue> queue, std::string id, std::string text, bool enabled)
        : queue_(std::move(queue)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
    // Drops the references the handle took when it created them; the menu and the root hold their
    // own.
    ~GtkMenuItemHandle() override {
        if (widget_) g_object_unref(widget_);
        if (exported_) g_object_unref(exported_);
    }

    const std::string& id() const override { return id_; }
    std::string text() const override {
        // text_ is guarded because set_text can run on any thread while the loop thread reads it.
        std::lock_guard lock(mutex_);
        return text_;
    }
    Status set_text(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            text_ = text;
        }
        // The weak pointer means queued work neither keeps the handle alive nor touches a
        // destroyed one. The text is captured by value, so each set_text posts its own update.
        auto work = [weak = weak_from_this(), text] {
            auto self = weak.lock();
            if (!self) return;
            if (self->widget_) gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), text.c_str());
            if (self->exported_) dbusmenu_menuitem_property_set(self->exported_, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
        };
        // On the loop thread the work runs at once; otherwise it is posted. When posting fails the
        // call reports an error, but text_ has already changed, so widgets created later use the
        // new text.
        if (queue_->on_loop_thread()) work();
        else if (!queue_->post(work)) return fail("事件循环未运行，无法修改菜单项");
        return {};
    }

    // Loop thread: the GTK widget and the exported item, created on first use.
    GtkWidget* widget() {
        if (!widget_) {
            widget_ = gtk_menu_item_new_with_label(text().c_str());
            // ref_sink takes the floating reference, so the widget outlives its removal from a
            // menu until the handle is destroyed.
            g_object_ref_sink(widget_);
            // The enabled state is fixed at construction.
            gtk_widget_set_sensitive(widget_, enabled_);
        }
        return widget_;
    }
    DbusmenuMenuitem* exported() {
        if (!exported_) {
            exported_ = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(exported_, DBUSMENU_MENUITEM_PROP_LABEL, text().c_str());
            dbusmenu_menuitem_property_set_bool(exported_, DBUSMENU_MENUITEM_PROP_ENABLED, enabled_);
        }
        return exported_;
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::string id_;
    mutable std::mutex mutex_;
    std::string text_;
    bool enabled_;
    GtkWidget* widget_ = nullptr;
    DbusmenuMenuitem* exported_ = nullptr;
};

// Data for one activation signal: the shell and the item id. One is allocated per connection and
// freed by free_activate_data when GLib destroys that closure.
struct ActivateData {
    GtkShellState* shell;
    std::string id;
};

void free_activate_data(gpointer p, GClosure*) { delete static_cast<ActivateData*>(p); }

void choose(const ActivateData& d) {
    // The copied shared_ptr keeps the tray alive even if the handler destroys the tray.
    auto tray = d.shell->tray;
    if (tray && tray->spec.on_menu_event) tray->spec.on_menu_event(d.id);
}

void on_item_activate(GtkMenuItem*, gpointer data) { choose(*static_cast<ActivateData*>(data)); }
void on_exported_item_activated(DbusmenuMenuitem*, guint, gpointer data) { choose(*static_cast<ActivateData*>(data)); }

void icon_event(GtkShellState& s, TrayIconEvent::Button button) {
    auto tray = s.tray;
    if (!tray || !tray->spec.on_icon_event) return;
    // A single click is reported as a press followed by a release with the same button.
    for (auto state : {TrayIconEvent::ButtonState::Down, TrayIconEvent::ButtonState::Up})
        tray->spec.on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, button, state});
}

// The menu at a point of the screen, as a right click on the icon would open it.
void pop_up_menu_at(GtkShellState& s, int x, int y) {
    auto tray = s.tray;
    if (!tray) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    // A menu wants the event that opened it, for its grab; the call over the bus has none.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // The event holds its own reference to its window, which gdk_event_free drops, so a reference
    // is taken here.
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 3;
    event->button.x_root = x;
    event->button.y_root = y;
    if (seat) gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    GdkRectangle at{x, y, 1, 1};
    // Anchors the menu's top-left corner to a 1 by 1 rectangle at the point.
    gtk_menu_popup_at_rect(GTK_MENU(tray->menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
    gdk_event_free(event);
}

void on_menu_mapped(GtkWidget*, gpointer) { trace("tray menu shown"); }

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// Whether somebody shows the icon now: a watcher took the item, or a system tray embedded the
// XEmbed icon. Tells the listeners when that changed.
void update_hosted(GtkShellState& s) {
    auto tray = s.tray;
    bool hosted = false;
    if (tray) {
        if (tray->item && tray->sni_hosted) hosted = true;
        else if (tray->status_icon && gtk_status_icon_get_visible(tray->status_icon) &&
                 gtk_status_icon_is_embedded(tray->status_icon))
            hosted = true;
    }
    // exchange stores the new value and returns the old one; when nothing changed, nobody is told.
    if (s.tray_hosted.exchange(hosted) == hosted) return;
    trace(hosted ? "tray shown by a host" : "tray without a host");
    std::vector<std::function<void(bool)>> callbacks;
    {
        std::lock_guard lock(s.callbacks_mutex);
        // The callbacks are copied under the lock and called after it is released, so a callback
        // can register others without a deadlock.
        callbacks = s.tray_hosted_callbacks;
    }
    for (const auto& callback : callbacks) callback(hosted);
}

void on_status_icon_embedded(GObject*, GParamSpec*, gpointer data) { update_hosted(*static_cast<GtkShellState*>(data)); }

void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    icon_event(*static_cast<GtkShellState*>(data), TrayIconEvent::Button::Left);
}

// A right click on the XEmbed icon: the menu at the pointer, with the click as its trigger. (A
// popup placed by the icon's position function would keep the anchor that an earlier
// ContextMenu gave the same menu, and open at that point again.)
void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto& s = *static_cast<GtkShellState*>(data);
    auto tray = s.tray;
    if (!tray) return;
    // gtk_get_current_event returns a copy that must be freed. A button event lets the popup
    // anchor at the pointer, with the click as its trigger.
    if (GdkEvent* event = gtk_get_current_event()) {
        const bool from_pointer = event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE;
        if (from_pointer) gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), event);
        gdk_event_free(event);
        if (from_pointer) return;
    }
    // Asked for without a click (from the keyboard): where the pointer is now.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Without a pointer, the menu opens at screen position 0,0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    pop_up_menu_at(s, x, y);
}

// The XEmbed icon shows while no watcher hosts the item.
void show_fallback(GtkShellState& s, bool show) {
    auto& tray = *s.tray;
    // Only hides the XEmbed icon; it is kept for the case where the watcher later goes away.
    if (!show) {
        if (tray.status_icon) gtk_status_icon_set_visible(tray.status_icon, FALSE);
        trace("tray hosted by StatusNotifierWatcher");
        return;
    }
    if (!tray.fallback_logged) log_line("[shell] 没有 StatusNotifierWatcher，托盘图标改用 XEmbed 系统托盘");
    tray.fallback_logged = true;
    // Created once, from the pixbuf or else the fallback icon name. The signals receive &s as
    // their data, and destroy_tray disconnects them by that same pointer.
    if (!tray.status_icon) {
        tray.status_icon = tray.icon ? gtk_status_icon_new_from_pixbuf(tray.icon)
                                     : gtk_status_icon_new_from_icon_name(kFallbackIconName);
        gtk_status_icon_set_tooltip_text(tray.status_icon, tray.spec.tooltip.c_str());
        gtk_status_icon_set_title(tray.status_icon, tray.spec.tooltip.c_str());
        g_signal_connect(tray.status_icon, "activate", G_CALLBACK(on_status_icon_activate), &s);
        g_signal_connect(tray.status_icon, "popup-menu", G_CALLBACK(on_status_icon_popup), &s);
        g_signal_connect(tray.status_icon, "notify::embedded", G_CALLBACK(on_status_icon_embedded), &s);
    }
    // The hosted state follows later through notify::embedded, once a system tray embeds the icon.
    gtk_status_icon_set_visible(tray.status_icon, TRUE);
    trace("tray on XEmbed");
}

void destroy_status_icon(GtkStatusIcon* icon) {
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_of(const Icon& icon) {
    // Needs width × height × 4 bytes of RGBA: a 16 by 16 icon requires 1024. A zero size or a
    // shorter buffer gives no pixbuf; extra bytes are ignored.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return nullptr;
    // g_bytes_new copies the data, so the pixbuf does not depend on the icon's buffer.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Rows are tightly packed, with a stride of width × 4, 8 bits per channel, and alpha.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

std::shared_ptr<MenuItem> make_menu_item(GtkShellState& s, const std::string& id, const std::string& text, bool enabled) {
    return std::make_shared<GtkMenuItemHandle>(s.queue, id, text, enabled);
}

void destroy_tray(GtkShellState& s) {
    // The tray is moved out first, so callbacks that run during teardown find s.tray empty and
    // return.
    auto tray = std::move(s.tray);
    if (!tray) return;
    // The item is reset before the menu server and menus it names are released.
    tray->item.reset();
    if (tray->status_icon) {
        // Removes the handlers registered with &s, so none fires after teardown.
        g_signal_handlers_disconnect_by_data(tray->status_icon, &s);
        destroy_status_icon(tray->status_icon);
    }
    if (tray->menu_server) g_object_unref(tray->menu_server);
    if (tray->menu_root) g_object_unref(tray->menu_root);
    if (tray->menu) g_object_unref(tray->menu);
    if (tray->icon) g_object_unref(tray->icon);
}

Status create_tray_now(GtkShellState& s, TraySpec spec) {
    // One tray per shell; a second attempt fails with the new spec's id in the message.
    if (s.tray) return fail(fmt::format("托盘图标 {} 已存在", spec.id));
    auto tray = std::make_shared<GtkShellState::Tray>();
    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    tray->menu_root = dbusmenu_menuitem_new();
    for (const auto& entry : spec.menu) {
        GtkWidget* widget;
        DbusmenuMenuitem* exported;
        // An entry without an item is a separator, with a fresh exported item each time. That item
        // is unreferenced after the append because the root keeps its own reference.
        if (!entry.item) {
            widget = gtk_separator_menu_item_new();
            exported = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
            dbusmenu_menuitem_child_append(tray->menu_root, exported);
            g_object_unref(exported);
        } else {
            // Only handles from make_menu_item carry a widget and an exported item. Any other
            // MenuItem is rejected, and the menu and root made so far are released.
            auto* handle = dynamic_cast<GtkMenuItemHandle*>(entry.item.get());
            if (!handle) {
                g_object_unref(tray->menu);
                g_object_unref(tray->menu_root);
                return fail(fmt::format("菜单项 {} 不是本外壳创建的", entry.item->id()));
            }
            widget = handle->widget();
            exported = handle->exported();
            dbusmenu_menuitem_child_append(tray->menu_root, exported);
            // Each of the two signals gets its own ActivateData, freed together with its own
            // closure.
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ActivateData{&s, handle->id()},
                                  free_activate_data, GConnectFlags(0));
            g_signal_connect_data(exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                  G_CALLBACK(on_exported_item_activated), new ActivateData{&s, handle->id()},
                                  free_activate_data, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    }
    gtk_widget_show_all(tray->menu);
    g_signal_connect(tray->menu, "map", G_CALLBACK(on_menu_mapped), nullptr);
    // An invalid icon leaves icon null, and the fallback icon name is used instead.
    if (spec.icon) tray->icon = pixbuf_of(*spec.icon);
    tray->spec = std::move(spec);
    // Published before the bus work, so show_fallback and the hosted callback can find the tray.
    s.tray = tray;

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // With no session bus, the XEmbed icon is shown at once and the hosted state is reported.
    if (!bus) {
        log_line(fmt::format("[shell] 会话总线不可用: {}", error ? error->message : "未知错误"));
        if (error) g_error_free(error);
        show_fallback(s, true);
        update_hosted(s);
    } else {
        tray->menu_server = dbusmenu_server_new(kMenuPath);
        dbusmenu_server_set_root(tray->menu_server, tray->menu_root);
        StatusNotifierLook look;
        look.id = tray->spec.id;
        look.title = tray->spec.tooltip;
        look.tooltip = tray->spec.tooltip;
        // The icon name is always set; pixmaps are added only when a pixbuf exists.
        look.icon_name = kFallbackIconName;
        if (tray->icon)
            look.pixmaps = StatusNotifierItem::pixmaps_of(tray->icon);
        look.menu_path = kMenuPath;
        StatusNotifierCallbacks callbacks;
        GtkShellState* shell = &s;
        // The callbacks capture the shell by raw pointer. They belong to the item, which
        // destroy_tray resets first.
        callbacks.activate = [shell](int, int) { icon_event(*shell, TrayIconEvent::Button::Left); };
        callbacks.secondary_activate = [shell](int, int) { icon_event(*shell, TrayIconEvent::Button::Middle); };
        callbacks.context_menu = [shell](int x, int y) { pop_up_menu_at(*shell, x, y); };
        // When a watcher takes the item, the XEmbed icon is hidden; when the watcher is lost, it
        // is shown again.
        callbacks.hosted = [shell](bool hosted) {
            if (!shell->tray) return;
            shell->tray->sni_hosted = hosted;
            show_fallback(*shell, !hosted);
            update_hosted(*shell);
        };
        tray->item = std::make_unique<StatusNotifierItem>(bus, std::move(look), std::move(callbacks));
        // Drops the reference g_bus_get_sync returned, after the bus has been passed to the item.
        g_object_unref(bus);
        trace(fmt::format("tray item {}", tray->item->bus_name()));
    }
    trace(fmt::format("tray created {}", tray->spec.id));
    return {};
}

}  // namespace gtk
}  // namespace ori::shell
