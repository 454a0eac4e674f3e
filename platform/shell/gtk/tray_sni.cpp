// The StatusNotifierItem object and its registration with the watcher.
#include "platform/shell/gtk/tray_sni.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
    // Parsed on the first call only and kept for the rest of the program. If the XML fails to
    // parse, `node` stays null, every call returns nullptr, and the constructor then takes its
    // failure path.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

// Returns a new floating empty `a(iiay)` array. Callers either sink it, as the constructor does,
// or hand it to `g_variant_new` or GDBus, which take over floating references.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One pixmap: width, height, ARGB32 bytes in network order.
GVariant* pixmap_of(GdkPixbuf* pixbuf) {
    // Converts an 8-bit RGB or RGBA pixbuf into the item's ARGB byte order. For example, an RGBA
    // pixel (10, 20, 30, 200) becomes the bytes 200, 10, 20, 30.
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // `w` is cast to `size_t` before multiplying, so the byte count of a large image is computed
    // in `size_t` rather than `int`.
    std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are stepped by `stride` and not `w * channels`, because pixbuf rows can carry
            // padding at their ends.
            const guchar* p = pixels + y * stride + x * channels;
            guchar* q = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            // Three-channel images have no alpha, so each pixel is written as fully opaque.
            q[0] = channels == 4 ? p[3] : 0xFF;
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
    // The bytes are copied into the variant, so `argb` can be freed on return. `@ay` then consumes
    // the floating `bytes`.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", w, h, bytes);
}

}  // namespace

// The full-size image always comes first. A square copy is added for each listed size that is
// smaller than the width or the height. For example, a 32×32 image skips 48 and 32 and adds 24, 22
// and 16, giving four pixmaps. Non-square images are squashed to size×size. The result is
// floating.
GVariant* StatusNotifierItem::pixmaps_of(GdkPixbuf* image) {
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(&builder, pixmap_of(image));
    for (int size : {48, 32, 24, 22, 16}) {
        if (size >= width && size >= height) continue;
        // If scaling fails, only that size is left out.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR);
        if (!small) continue;
        g_variant_builder_add_value(&builder, pixmap_of(small));
        g_object_unref(small);
    }
    return g_variant_builder_end(&builder);
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierLook look,
                                       StatusNotifierCallbacks callbacks)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), look_(std::move(look)), callbacks_(std::move(callbacks)) {
    // `g_variant_ref_sink` takes over a floating reference or adds one to a sunk value; the
    // destructor drops it. With no pixmaps given, an empty array is stored instead, so
    // `on_get_property` can always count children.
    look_.pixmaps = look_.pixmaps ? g_variant_ref_sink(look_.pixmaps) : g_variant_ref_sink(empty_pixmaps());
    // Shared by every item in the process, so names stay unique: the first item gets `-<pid>-1`,
    // the second `-<pid>-2`.
    static std::atomic<int> counter{0};
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);

    // There is no set-property handler, so every property can only be read.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    GError* error = nullptr;
    if (GDBusInterfaceInfo* info = item_interface())
        object_id_ = g_dbus_connection_register_object(bus_, kItemPath, info, &vtable, this, nullptr, &error);
    // `object_id_` is still 0 if the interface XML was invalid or registration failed. The item
    // then reports not hosted once and never requests a name or watches for a watcher, so
    // `exported()` stays false.
    if (!object_id_) {
        log_line(fmt::format("[shell] 无法在会话总线上导出托盘图标: {}", error ? error->message : "接口描述无效"));
        if (error) g_error_free(error);
        set_hosted(false);
        return;
    }
    // With `DO_NOT_QUEUE`, a name already taken is never acquired. `name_owned_` then stays false
    // and the item never registers.
    owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, nullptr, this, nullptr);
    // Registration needs both this event and the name acquisition above. Whichever arrives second
    // triggers `register_with_watcher`.
    watcher_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Cancelling first makes a pending `RegisterStatusNotifierItem` call finish with `CANCELLED`.
    // `on_registered` then returns without touching this object after it is freed.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watcher_id_) g_bus_unwatch_name(watcher_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    g_variant_unref(look_.pixmaps);
    g_object_unref(bus_);
}

void StatusNotifierItem::set_hosted(bool hosted) {
    // `hosted_known_` makes the first report always reach the callback, even when it is false.
    // After that, only changes are passed on.
    if (hosted_known_ && hosted_ == hosted) return;
    hosted_known_ = true;
    hosted_ = hosted;
    if (callbacks_.hosted) callbacks_.hosted(hosted);
}

void StatusNotifierItem::register_with_watcher() {
    // Called from both events, so whichever arrives second sends the call. It runs again each time
    // a watcher reappears, since the name stays owned.
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Cancellation only comes from the destructor, so `data` may already point to freed memory.
    // This check must come before the cast below.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);  // the item is gone
        return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    // A null reply is an error from the watcher or the bus. It is reported as not hosted, and the
    // error text is logged.
    if (!reply) {
        log_line(fmt::format("[shell] StatusNotifierWatcher 拒绝了托盘图标: {}", error ? error->message : "未知错误"));
        if (error) g_error_free(error);
        self->set_hosted(false);
        return;
    }
    g_variant_unref(reply);
    self->set_hosted(true);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The bus name is kept. A later watcher triggers `on_watcher_appeared`, which registers the
    // item again.
    self->watcher_present_ = false;
    self->set_hosted(false);
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Answer first: a handler may run a nested loop (a menu) or end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    gint x = 0, y = 0;
    // `Scroll` arrives as `(is)`, so `x` and `y` stay 0, and it matches no branch below. Methods
    // whose callback is empty are answered and otherwise ignored.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) g_variant_get(parameters, "(ii)", &x, &y);
    const std::string name = method;
    const auto& c = self->callbacks_;
    if (name == "Activate" && c.activate) c.activate(x, y);
    else if (name == "SecondaryActivate" && c.secondary_activate) c.secondary_activate(x, y);
    else if (name == "ContextMenu" && c.context_menu) c.context_menu(x, y);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* property, GError** error, gpointer data) {
    const auto& look = static_cast<StatusNotifierItem*>(data)->look_;
    const std::string name = property;
    // When pixmaps exist, `IconName` is reported empty, so hosts draw the pixmaps instead of a
    // theme icon.
    const bool has_pixmaps = g_variant_n_children(look.pixmaps) > 0;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(look.id.c_str());
    if (name == "Title") return g_variant_new_string(look.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(has_pixmaps ? "" : look.icon_name.c_str());
    // An extra reference is added because GDBus takes ownership of the returned value, while
    // `look_.pixmaps` must live until the destructor.
    if (name == "IconPixmap") return g_variant_ref(look.pixmaps);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
        return g_variant_new_string("");
    // The tuple is icon name, icon pixmaps, title, description. The tooltip text is sent as the
    // title, with the other parts left empty.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), look.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(look.menu_path.c_str());
    // Reached only for names missing from the branches above. The error is sent back to the caller
    // in place of a value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace ori::shell::gtk
