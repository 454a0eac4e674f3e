// The shell's own commands that pages call ("<area>|<name>"), behind the permission grant.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/user_dirs.h"
#include "platform/shell/page_message.h"
#include "platform/shell/page_paths.h"
#include "platform/shell/permissions.h"
#include "platform/shell/window_queries.h"

namespace ori::shell::gtk {

namespace {

// Serializes compactly, with no indentation, using the replace error handler, so text that holds
// invalid UTF-8 is written with replacement characters and the dump does not throw.
std::string dump(const PageArgs& j) { return j.dump(-1, ' ', false, PageArgs::error_handler_t::replace); }

// Wraps plain text as a JSON string value, quoted and escaped, which is the form the responder
// resolves with: the text abc becomes "abc" with its quotes.
std::string text_json(const std::string& text) { return dump(PageArgs(text)); }

// Lowercases ASCII letters only; the bytes of multi-byte UTF-8 characters fall outside A to Z and
// pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Reports dark when the settings ask for a dark variant, or when the theme name contains "dark" in
// any letter case: a theme named Foo-Dark counts as dark even with the preference off. Anything
// else is light.
std::string theme_of(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    bool dark = prefer_dark || (name && lower(name).find("dark") != std::string::npos);
    // g_object_get hands out a copy of the string, which the caller must free.
    g_free(name);
    return dark ? "dark" : "light";
}

// What a page may know of one window, in physical pixels (loop thread).
WindowFacts facts_of(GtkShellState& s, WindowRec& w) {
    WindowFacts f;
    GtkWindow* window = GTK_WINDOW(w.window);
    const char* title = gtk_window_get_title(window);
    f.title = title ? title : "";
    // GTK gives sizes in logical pixels, and multiplying by the scale factor makes them physical:
    // an 800 by 600 window at scale 2 reports 1600 by 1200. The max keeps a reported scale below
    // one from shrinking or zeroing the values.
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    f.scale_factor = scale;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // Until a GdkWindow exists, the inner size also stands for the outer frame; the branch below
    // replaces the outer values with the frame extents when it can.
    f.inner_width = f.outer_width = width * scale;
    f.inner_height = f.outer_height = height * scale;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw) {
        int ox = 0, oy = 0;
        // The origin is the top-left of the client area on screen, while the frame extents include
        // the window manager's decorations, so inner and outer positions can differ.
        gdk_window_get_origin(gw, &ox, &oy);
        GdkRectangle outer{};
        gdk_window_get_frame_extents(gw, &outer);
        f.inner_x = ox * scale;
        f.inner_y = oy * scale;
        f.outer_x = outer.x * scale;
        f.outer_y = outer.y * scale;
        f.outer_width = outer.width * scale;
        f.outer_height = outer.height * scale;
        GdkWindowState state = gdk_window_get_state(gw);
        f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
        f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        f.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
    } else {
        // Not realized yet: the position GTK remembers is used for both the inner and the outer
        // corner.
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        f.inner_x = f.outer_x = x * scale;
        f.inner_y = f.outer_y = y * scale;
    }
    f.focused = gtk_window_is_active(window);
    f.decorated = gtk_window_get_decorated(window);
    f.resizable = gtk_window_get_resizable(window);
    f.maximizable = f.resizable;  // the window manager offers no maximise for a fixed size
    f.minimizable = true;
    f.closable = gtk_window_get_deletable(window);
    f.visible = shown(w);
    f.enabled = gtk_widget_is_sensitive(w.window);
    f.theme = theme_of(w.window);
    // The monitor list is shared with other threads, so the monitor holding the outer rectangle is
    // looked up under its mutex.
    std::lock_guard lock(s.monitors_mutex);
    f.monitor = monitor_of_rect(s.monitors, f.outer_x, f.outer_y, f.outer_width, f.outer_height);
    return f;
}

ScreenFacts screen_facts(GtkShellState& s) {
    ScreenFacts facts;
    {
        // Windows marked as closing are left out of the label list.
        std::lock_guard lock(s.windows_mutex);
        for (const auto& w : s.windows)
            if (!w->closing) facts.windows.push_back(w->spec.label);
    }
    {
        std::lock_guard lock(s.monitors_mutex);
        // Copied under the lock, so the monitor list and the primary monitor come from one
        // consistent moment.
        facts.monitors = s.monitors;
        facts.primary = s.primary;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // With no display, seat or pointer, the cursor position is left unset.
    if (pointer) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The pointer position is in logical pixels and is scaled by the monitor under it,
        // matching the physical units of facts_of. The scale stays 1 when no monitor is found at
        // that point.
        int scale = 1;
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y))
            scale = std::max(1, gdk_monitor_get_scale_factor(m));
        facts.cursor = std::pair{x * scale, y * scale};
    }
    return facts;
}

void window_query(GtkShellState& s, WindowRec& caller, const std::string& cmd, const PageArgs& args,
                  const std::shared_ptr<Responder>& responder) {
    // The target window comes from the arguments, and the calling window's own label is the
    // fallback passed in.
    std::string label = target_window_arg(args, caller.spec.label);
    auto w = find_window(s, label);
    // Also rejected when the record exists but its widget is already gone.
    if (!w || !w->window) return responder->reject(fmt::format("窗口 {} 不存在", label));
    // Gathers the target's facts and the screen's facts on this thread; answer_window_query picks
    // the answer for the command, and its error becomes the rejection.
    auto answer = answer_window_query(cmd, args, facts_of(s, *w), screen_facts(s));
    if (answer) responder->resolve(*answer);
    else responder->reject(answer.error());
}

std::optional<std::filesystem::path> base_folder(GtkShellState& s, const std::string& name) {
    // Names mapped to the XDG user directories through GLib. They must match exactly, so any other
    // spelling goes on to standard_base_folder.
    static const std::pair<const char*, GUserDirectory> kSpecial[] = {
        {"desktop", G_USER_DIRECTORY_DESKTOP}, {"document", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD}, {"picture", G_USER_DIRECTORY_PICTURES},
        {"video", G_USER_DIRECTORY_VIDEOS},     {"audio", G_USER_DIRECTORY_MUSIC},
    };
    for (const auto& [special, directory] : kSpecial)
        if (name == special) {
            const char* dir = g_get_user_special_dir(directory);
            // GLib can return null when the directory is not configured, and that becomes nullopt.
            return dir ? std::optional<std::filesystem::path>(dir) : std::nullopt;
        }
    auto context = s.ctx();
    // The remaining names need the app identifier for their per-app folders; without a context,
    // none of them can be resolved.
    if (!context) return std::nullopt;
    return standard_base_folder(name, context->identifier, roaming_dir(context->identifier),
                                local_data_dir(context->identifier));
}

// Shows the item selected in the file manager (over its D-Bus interface), else opens its folder.
void reveal_item(const std::string& path, const std::shared_ptr<Responder>& responder) {
    // The fallback opens the parent folder with the default handler. It captures the path and the
    // responder by value because it can also run from the D-Bus reply, after this function has
    // returned.
    auto open_folder = [path, responder] {
        std::string folder = std::filesystem::path(path).parent_path().string();
        GError* error = nullptr;
        char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
        // A failed URI conversion leaves the error set and skips the launch.
        bool ok = uri && launch_default_for_uri(uri, &error);
        g_free(uri);
        if (ok) return responder->resolve("null");
        std::string message = error ? error->message : "未知错误";
        if (error) g_error_free(error);
        responder->reject(fmt::format("无法在文件夹中显示 {}: {}", path, message));
    };
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // A path that cannot become a file URI cannot be passed to ShowItems, so the folder is opened
    // directly.
    if (!uri) {
        if (error) g_error_free(error);
        return open_folder();
    }
    // The session bus the tray opened at start (none: at once an error, the folder opens).
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        g_free(uri);
        return open_folder();
    }
    const char* uris[] = {uri, nullptr};
    // A heap-allocated continuation that travels through the C callback's data pointer; the reply
    // callback takes ownership of it and runs it once.
    auto* pending = new std::function<void(bool)>([open_folder, responder](bool shown) {
        if (shown) responder->resolve("null");
        else open_folder();
    });
    // ShowItems gets the single URI and an empty startup id, with a 5000 ms timeout. An error
    // reply or a timeout falls back to opening the folder.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The unique_ptr deletes the continuation when the callback returns, after it has run.
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            GError* failed = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failed);
            if (reply) g_variant_unref(reply);
            if (failed) g_error_free(failed);
            (*done)(reply != nullptr);
        },
        pending);
    // Drops the reference g_bus_get_sync returned. The URI string was copied into the GVariant, so
    // it can be freed now.
    g_object_unref(bus);
    g_free(uri);
}

}  // namespace

void run_shell_command(GtkShellState& s, WindowRec& w, const std::string& cmd, const PageArgs& args,
                       const std::shared_ptr<Responder>& responder) {
    auto context = s.ctx();
    // Every command passes the permission check first, which looks at the caller's label, the
    // command and whether the committed page is one of the shell's own. A refusal, or a missing
    // context, rejects before any branch runs.
    if (!context || !shell_command_allowed(*context, w.spec.label, cmd, is_own_page_uri(w.committed_uri)))
        return responder->reject(not_allowed_error(cmd, w.spec.label));
    // Turns a Status into the page's answer: null on success, otherwise the error text.
    auto status_answer = [&](const Status& status) {
        if (status) responder->resolve("null");
        else responder->reject(status.error());
    };
    if (cmd == "app|version") {
        responder->resolve(text_json(context->version));
    } else if (cmd == "app|name") {
        responder->resolve(text_json(context->product_name));
    } else if (cmd == "app|identifier") {
        responder->resolve(text_json(context->identifier));
    } else if (cmd == "event|listen") {
        // A missing or empty event name is rejected.
        std::string event = text_arg(args, "event").value_or("");
        if (event.empty()) return responder->reject("缺少事件名");
        // Listener ids come from one counter shared by all windows, so they never repeat across
        // windows. The stored flag is true unless target is "window":
        // {"event":"x","target":"window"} stores x with false.
        std::int64_t id = s.next_listener_id++;
        w.listeners[id] = {event, text_arg(args, "target").value_or("any") != "window"};
        responder->resolve(std::to_string(id));
    } else if (cmd == "event|unlisten") {
        auto it = args.find("id");
        // Unlisten resolves null even when the id is missing, is not an integer, or matches no
        // listener.
        if (it != args.end() && it->is_number_integer()) w.listeners.erase(it->get<std::int64_t>());
        responder->resolve("null");
    } else if (cmd == "event|emit" || cmd == "event|emit_to") {
        std::string event = text_arg(args, "event").value_or("");
        if (event.empty()) return responder->reject("缺少事件名");
        auto it = args.find("payload");
        // The payload goes on with its members in the order the page wrote them.
        std::string payload = it == args.end() ? "null" : dump(*it);
        std::optional<std::string> target;
        // Plain emit leaves the target empty (nullopt); emit_to always sets one, which is an empty
        // string when the argument is missing.
        if (cmd == "event|emit_to") target = text_arg(args, "target").value_or("");
        // Delivers to pages first and then to native listeners, both with the same payload text.
        deliver_event_now(s, event, payload, target);
        call_native_listeners(s, event, payload);
        responder->resolve("null");
    } else if ((cmd == "dialog|open" || cmd == "dialog|save") && s.dialogs_registered) {
        run_file_dialog(s, w, file_dialog_args(args), cmd == "dialog|save", responder);
    } else if ((cmd == "dialog|ask" || cmd == "dialog|confirm" || cmd == "dialog|message") && s.dialogs_registered) {
        // ask gives Yes/No buttons, confirm gives OK/Cancel, and message gives a single OK.
        MessageButtons buttons = cmd == "dialog|ask"       ? MessageButtons::YesNo
                                 : cmd == "dialog|confirm" ? MessageButtons::OkCancel
                                                           : MessageButtons::Ok;
        run_message_dialog(s, w, message_dialog_args(args), buttons, responder);
    } else if (cmd == "opener|open_url" && s.opener_registered) {
        auto url = opener_url_arg(args);
        // An invalid argument is rejected before anything is opened.
        if (!url) return responder->reject(url.error());
        status_answer(open_url_with_default(*url));
    } else if (cmd == "opener|reveal_item_in_dir" && s.opener_registered) {
        auto path = reveal_path_arg(args);
        if (!path) return responder->reject(path.error());
        // Reveal answers later, through the responder, from the D-Bus reply or the fallback.
        reveal_item(*path, responder);
    } else if (is_window_query(cmd)) {
        window_query(s, w, cmd, args, responder);
    } else if (is_path_command(cmd)) {
        // base_folder is passed in as the lookup, so the path command can resolve named folders
        // against this shell's state.
        auto answer = answer_path_command(cmd, args, [&s](const std::string& name) { return base_folder(s, name); });
        if (answer) responder->resolve(*answer);
        else responder->reject(answer.error());
    } else if (cmd == "autostart|enable" && s.autostart) {
        status_answer(s.autostart->enable());
    } else if (cmd == "autostart|disable" && s.autostart) {
        status_answer(s.autostart->disable());
    } else if (cmd == "autostart|is_enabled" && s.autostart) {
        auto enabled = s.autostart->is_enabled();
        // The answer is the JSON literal true or false.
        if (enabled) responder->resolve(*enabled ? "true" : "false");
        else responder->reject(enabled.error());
    } else if (is_unoffered_command(cmd)) {
        // A known command that this shell does not offer gets its own error, distinct from a
        // refusal.
        responder->reject(unoffered_error(cmd));
    } else {
        responder->reject(not_allowed_error(cmd, w.spec.label));
    }
}

}  // namespace ori::shell::gtk
