// The tray icon on libayatana-appindicator. Appindicator reports no clicks on the icon itself:
// a click opens the menu, and its one icon action, the secondary activation (middle click),
// can only activate a menu item, indistinguishable from choosing it. So icon events are never
// delivered; the middle click chooses the first menu item.
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/user_dirs.h"
#include "src/common/log.h"

namespace ori::shell {

struct GtkShellState::Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TraySpec spec;
    std::string icon_path;
};

namespace gtk {

namespace {

class GtkMenuItemHandle final : public MenuItem, public std::enable_shared_from_this<GtkMenuItemHandle> {
public:
    GtkMenuItemHandle(std::shared_ptr<MainQueue> queue, std::string id, std::string text, bool enabled)
        : queue_(std::move(queue)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
    ~GtkMenuItemHandle() override {
        if (widget_) g_object_unref(widget_);
    }

    const std::string& id() const override { return id_; }
    std::string text() const override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    Status set_text(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            text_ = text;
        }
        auto work = [weak = weak_from_this(), text] {
            auto self = weak.lock();
            if (self && self->widget_) gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), text.c_str());
        };
        if (queue_->on_loop_thread()) work();
        else if (!queue_->post(work)) return fail("事件循环未运行，无法修改菜单项");
        return {};
    }

    // Loop thread: the widget, created on first use.
    GtkWidget* widget() {
        if (!widget_) {
            widget_ = gtk_menu_item_new_with_label(text().c_str());
            g_object_ref_sink(widget_);
            gtk_widget_set_sensitive(widget_, enabled_);
        }
        return widget_;
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::string id_;
    mutable std::mutex mutex_;
    std::string text_;
    bool enabled_;
    GtkWidget* widget_ = nullptr;
};

struct ActivateData {
    GtkShellState* shell;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ActivateData*>(data);
    auto tray = d->shell->tray;
    if (tray && tray->spec.on_menu_event) tray->spec.on_menu_event(d->id);
}

std::string write_icon(GtkShellState& s, const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return {};
    auto context = s.ctx();
    auto dir = private_runtime_dir(context ? context->identifier : std::string("oriselle"));
    if (!dir) return {};
    std::string path = (*dir / fmt::format("tray-icon-{}.png", ::getpid())).string();
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        log_line(fmt::format("[shell] 无法写入托盘图标: {}", error ? error->message : "未知错误"));
        if (error) g_error_free(error);
        return {};
    }
    return path;
}

}  // namespace

std::shared_ptr<MenuItem> make_menu_item(GtkShellState& s, const std::string& id, const std::string& text, bool enabled) {
    return std::make_shared<GtkMenuItemHandle>(s.queue, id, text, enabled);
}

void destroy_tray(GtkShellState& s) {
    auto tray = std::move(s.tray);
    if (!tray) return;
    if (!tray->icon_path.empty()) ::unlink(tray->icon_path.c_str());
    if (tray->indicator) g_object_unref(tray->indicator);
    if (tray->menu) g_object_unref(tray->menu);
}

Status create_tray_now(GtkShellState& s, TraySpec spec) {
    if (s.tray) return fail(fmt::format("托盘图标 {} 已存在", spec.id));
    auto tray = std::make_shared<GtkShellState::Tray>();
    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    GtkWidget* first = nullptr;
    for (const auto& entry : spec.menu) {
        GtkWidget* widget;
        if (!entry.item) {
            widget = gtk_separator_menu_item_new();
        } else {
            auto* handle = dynamic_cast<GtkMenuItemHandle*>(entry.item.get());
            if (!handle) {
                g_object_unref(tray->menu);
                return fail(fmt::format("菜单项 {} 不是本外壳创建的", entry.item->id()));
            }
            widget = handle->widget();
            auto* data = new ActivateData{&s, handle->id()};
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), data,
                                  [](gpointer p, GClosure*) { delete static_cast<ActivateData*>(p); },
                                  GConnectFlags(0));
            if (!first) first = widget;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    }
    gtk_widget_show_all(tray->menu);

    if (spec.icon) tray->icon_path = write_icon(s, *spec.icon);
    tray->indicator = app_indicator_new(spec.id.c_str(), tray->icon_path.empty() ? "application-x-executable" : "",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) {
        g_object_unref(tray->menu);
        return fail("无法创建托盘图标");
    }
    if (!tray->icon_path.empty())
        app_indicator_set_icon_full(tray->indicator, tray->icon_path.c_str(), spec.tooltip.c_str());
    app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    if (first) app_indicator_set_secondary_activate_target(tray->indicator, first);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->spec = std::move(spec);
    s.tray = std::move(tray);
    trace(fmt::format("tray created {}", s.tray->spec.id));
    return {};
}

}  // namespace gtk
}  // namespace ori::shell
