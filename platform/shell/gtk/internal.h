#pragma once
// State shared by the pieces of the GTK shell. Everything GTK is touched on the event-loop
// thread only; what other threads read (the window list, handles, monitors) sits behind mutexes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/asset_scope.h"
#include "platform/shell/autostart_facility.h"
#include "platform/shell/gtk/asset_server.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/gtk/main_queue.h"
#include "platform/shell/gtk/single_instance.h"
#include "platform/shell/native_host.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_command_args.h"

namespace ori::shell {

struct GtkShellState;

namespace gtk {

// Debug traces for the end-to-end tests (ORISELLE_SHELL_TRACE=1): "[shell] ..." lines.
bool trace_enabled();
void trace(const std::string& message);

struct WindowRec : NativeWindowSink, std::enable_shared_from_this<WindowRec> {
    GtkShellState* shell = nullptr;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::atomic<win32::Hwnd> hwnd{0};
    // Destroy requested or under way; set on the loop thread, read by any thread's lookups.
    std::atomic<bool> closing{false};
    // The X window (0 off X11), and the web process of its page as the page last said (0 until
    // then); read by the video-window requests of our GStreamer element.
    std::atomic<std::uint32_t> xid{0};
    std::atomic<int> web_pid{0};

    // Loop thread only.
    std::string committed_uri;  // of the document shown now; calls are checked against it
    struct PageListener {
        std::string event;
        bool any = true;  // whole application, else own window only
    };
    std::map<std::int64_t, PageListener> listeners;
    std::vector<std::function<void(WindowEvent&)>> hooks;
    bool in_desktop_layer = false;
    win32::Rect reported_frame;
    bool reported_visible = false;
    bool applying = false;  // a change from the desktop model is being carried out
    bool page_held = false;  // built without loading its page yet (start-up order)
    // In the desktop layer: where the client area must lie (logical units), and the pending
    // check of where the window manager really put it.
    GdkRectangle layer_place{};
    int placement_corrections = 0;
    guint placement_check = 0;
    // Mapped, and the window manager has not taken the window yet (no MapNotify, no WM_STATE);
    // and a hide asked for meanwhile, carried out once it has (see hide_toplevel).
    bool map_pending = false;
    bool hide_held = false;
    // Hidden while the window manager had it, which has not let go of it yet (its WM_STATE is
    // still normal or iconic): the wait for that (a timeout source, see show_toplevel), a show
    // asked for meanwhile, carried out once it has, and whether that show lowers the window (the
    // desktop layer).
    guint withdraw_wait = 0;
    bool show_held = false;
    bool show_lowers = false;
    // When that hide was asked for (monotonic µs), and whether the window was shown before the
    // window manager let go of it (it said nothing within the wait; still watched).
    gint64 withdraw_since = 0;
    bool shown_before_withdraw = false;

    void apply_native_state(const win32::Rect& screen_rect, bool visible, bool in_desktop_layer) override;
};

// window.cpp
Status build_window_now(GtkShellState& s, const WindowSpec& spec, bool hold_page = false);
// Loads a held page (loop thread); nothing when the page is not held.
void load_held_page(WindowRec& w);
std::shared_ptr<WindowRec> find_window(const GtkShellState& s, const std::string& label);
void show_now(WindowRec& w);
void hide_now(WindowRec& w);
void unminimize_now(WindowRec& w);
void minimize_now(WindowRec& w);
void focus_now(WindowRec& w);
void destroy_now(WindowRec& w);
void apply_native_now(WindowRec& w, const win32::Rect& rect, bool visible, bool in_desktop_layer);
// Shown as far as the program is concerned: visible to GTK, and no hide held for it.
bool shown(const WindowRec& w);
void destroy_all_windows(GtkShellState& s);
// The X window that the wallpaper page of web process `pid` shows its video in; 0 when that
// process shows no wallpaper page, or more than one page (it could not be told which).
std::uint32_t video_window_of(const GtkShellState& s, int pid);

// bridge.cpp
void attach_bridge(GtkShellState& s, WindowRec& w);
// A new document is in the window: its URI decides what it may call; the old listeners go.
void on_page_committed(WindowRec& w, const std::string& uri);
// Runs the page's event function in each window that should get it (loop thread).
void deliver_event_now(GtkShellState& s, const std::string& event, const std::string& payload_json,
                       const std::optional<std::string>& target);
void call_native_listeners(GtkShellState& s, const std::string& event, const std::string& payload_json);

// shell_commands.cpp: one granted shell command of a page of `w` (loop thread).
void run_shell_command(GtkShellState& s, WindowRec& w, const std::string& cmd, const PageArgs& args,
                       const std::shared_ptr<Responder>& responder);

// scheme.cpp
void register_schemes(GtkShellState& s);

// tray.cpp
Status create_tray_now(GtkShellState& s, TraySpec spec);
void destroy_tray(GtkShellState& s);
std::shared_ptr<MenuItem> make_menu_item(GtkShellState& s, const std::string& id, const std::string& text, bool enabled);

// dialogs.cpp
void run_file_dialog(GtkShellState& s, WindowRec& w, const FileDialogArgs& args, bool save,
                     std::shared_ptr<Responder> responder);
enum class MessageButtons { Ok, YesNo, OkCancel };
void run_message_dialog(GtkShellState& s, WindowRec& w, const MessageDialogArgs& args, MessageButtons buttons,
                        std::shared_ptr<Responder> responder);

// gtk_shell.cpp
// Reads the monitors again; true when the list differs from the one before.
bool refresh_monitors(GtkShellState& s);
void list_monitors(std::vector<Monitor>& list, std::optional<Monitor>& primary);
// Opens a URL with the system's default handler for its scheme.
Status open_url_with_default(const std::string& url);
// g_app_info_launch_default_for_uri in the user's environment (see render_mode.h).
bool launch_default_for_uri(const char* uri, GError** error);

}  // namespace gtk

struct GtkShellState {
    GtkShellState(win32::Registry& r, NativeWindowHost* h, std::string path)
        : registry(r), host(h), program_path(std::move(path)), queue(std::make_shared<gtk::MainQueue>()) {}

    win32::Registry& registry;
    NativeWindowHost* host;
    std::string program_path;
    std::shared_ptr<gtk::MainQueue> queue;
    AsyncRuntime runtime;

    // Registered before run.
    SecondInstanceCallback second_instance;
    bool single_instance_registered = false;
    bool opener_registered = false;
    bool dialogs_registered = false;
    bool autostart_registered = false;
    bool hold_configured_pages = false;
    std::vector<std::string> autostart_args;
    CommandHandler command_handler;
    SetupHook setup_hook;

    mutable std::mutex context_mutex;
    std::shared_ptr<const AppContext> context;
    std::unique_ptr<AssetScope> scope;
    std::unique_ptr<AutostartFacility> autostart;
    gtk::SingleInstance instance;
    std::unique_ptr<gtk::AssetServer> asset_server;

    GMainLoop* loop = nullptr;
    std::atomic<int> exit_code{0};
    std::atomic<bool> exit_requested{false};
    WebKitWebContext* web_context = nullptr;

    mutable std::mutex windows_mutex;
    std::vector<std::shared_ptr<gtk::WindowRec>> windows;
    std::vector<std::shared_ptr<gtk::WindowRec>> retired;  // destroyed windows, kept as inert sinks

    std::mutex listeners_mutex;
    std::map<std::string, std::vector<EventListener>> native_listeners;
    std::int64_t next_listener_id = 1;  // loop thread

    std::mutex monitors_mutex;
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    std::vector<std::function<void()>> monitor_callbacks;  // under monitors_mutex

    // Tray (loop thread).
    struct Tray;
    std::shared_ptr<Tray> tray;
    std::atomic<bool> tray_hosted{false};  // written on the loop thread
    std::mutex callbacks_mutex;
    std::vector<std::function<void(bool)>> tray_hosted_callbacks;  // under callbacks_mutex
    std::function<void()> end_requested;                           // under callbacks_mutex

    std::shared_ptr<const AppContext> ctx() const {
        std::lock_guard lock(context_mutex);
        return context;
    }
    // Runs at once on the loop thread, else queues; false when the loop is not running.
    bool run_or_post(std::function<void()> work) {
        if (queue->on_loop_thread()) {
            work();
            return true;
        }
        return queue->post(std::move(work));
    }
};

}  // namespace ori::shell
