#pragma once
// A tray icon on the freedesktop StatusNotifierItem protocol: the item object on the session bus
// (org.kde.StatusNotifierItem at /StatusNotifierItem, under the name
// org.kde.StatusNotifierItem-<pid>-<n>), registered with the StatusNotifierWatcher whenever one
// is on the bus. The host calls Activate on a left click and ContextMenu on a right click; the
// menu itself is exported separately (com.canonical.dbusmenu) at `menu_path`.
//
// Loop thread only: method calls are dispatched on the thread-default main context of the
// thread that built the item.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <string>

namespace ori::shell::gtk {

struct StatusNotifierCallbacks {
    std::function<void(int x, int y)> activate;
    std::function<void(int x, int y)> secondary_activate;
    std::function<void(int x, int y)> context_menu;
    // true once a watcher has taken the item; false when there is no watcher (at start too).
    std::function<void(bool)> hosted;
};

struct StatusNotifierLook {
    std::string id;
    std::string title;
    std::string tooltip;
    std::string icon_name;  // used when there are no pixmaps
    GVariant* pixmaps = nullptr;  // a(iiay), ARGB32 in network byte order; the item takes a reference
    std::string menu_path;
};

class StatusNotifierItem {
public:
    StatusNotifierItem(GDBusConnection* bus, StatusNotifierLook look, StatusNotifierCallbacks callbacks);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Whether the item object could be exported at all.
    bool exported() const { return object_id_ != 0; }
    const std::string& bus_name() const { return bus_name_; }

    // Pixmaps of an image: the image itself and smaller copies for small panels.
    static GVariant* pixmaps_of(GdkPixbuf* image);

private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data);
    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
    void register_with_watcher();
    void set_hosted(bool hosted);

    GDBusConnection* bus_;
    StatusNotifierLook look_;
    StatusNotifierCallbacks callbacks_;
    std::string bus_name_;
    GCancellable* cancellable_ = g_cancellable_new();
    guint object_id_ = 0, owner_id_ = 0, watcher_id_ = 0;
    bool name_owned_ = false, watcher_present_ = false;
    bool hosted_known_ = false, hosted_ = false;
};

}  // namespace ori::shell::gtk
