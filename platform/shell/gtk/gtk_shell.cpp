// The GTK shell: start-up and the event loop, the thread rules of the window operations,
// monitors, folders, events, the facilities.
#include "platform/shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "platform/shell/gtk/gst/fd_channel.h"
#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/render_mode.h"
#include "platform/shell/gtk/user_dirs.h"
#include "platform/shell/gtk/x11_monitors.h"
#include "src/common/log.h"
#include "src/common/module_dir.h"
#include "src/common/start_gate.h"

#ifndef ORISELLE_GST_PLUGIN_DIR
#define ORISELLE_GST_PLUGIN_DIR ""
#endif
#ifndef ORISELLE_WEB_EXTENSION_DIR
#define ORISELLE_WEB_EXTENSION_DIR ""
#endif

namespace ori::shell {

namespace gtk {

// Reads ORISELLE_SHELL_TRACE once, on the first call; the static keeps that answer, so later
// changes to the environment are not seen. Any set value other than an empty string or "0" turns
// tracing on, for example "1" or "yes".
bool trace_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("ORISELLE_SHELL_TRACE");
        return v && *v && std::string_view(v) != "0";
    }();
    return enabled;
}

// Writes nothing unless tracing is on; each line is prefixed with "[shell] ".
void trace(const std::string& message) {
    if (trace_enabled()) log_line("[shell] " + message);
}

// Appends one Monitor per GDK monitor to `list` and sets `primary` only when one of them is GDK's
// primary; neither output is cleared first, and without a default display both are left as they
// were. Sizes and positions are turned from GDK's logical units into pixels: a 1280x720 monitor at
// scale 2 becomes 2560x1440.
void list_monitors(std::vector<Monitor>& list, std::optional<Monitor>& primary) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
    const std::vector<PhysicalMonitor> physical = x11_physical_monitors(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // A scale factor of zero or below is treated as 1, so the sizes are never zeroed or
        // negated.
        int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        Monitor monitor;
        if (const char* model = gdk_monitor_get_model(m)) monitor.name = model;
        monitor.width = static_cast<std::uint32_t>(g.width * scale);
        monitor.height = static_cast<std::uint32_t>(g.height * scale);
        monitor.x = g.x * scale;
        monitor.y = g.y * scale;
        // Exact where RandR knows the monitor: GDK's units lose the odd pixels of a scaled one.
        for (const PhysicalMonitor& p : physical)
            if (monitor.name && p.name == *monitor.name && p.width > 0 && p.height > 0) {
                monitor.x = p.x;
                monitor.y = p.y;
                monitor.width = static_cast<std::uint32_t>(p.width);
                monitor.height = static_cast<std::uint32_t>(p.height);
                break;
            }
        monitor.scale_factor = scale;
        list.push_back(monitor);
        // The primary is compared by GDK pointer and copied after the RandR correction, so it
        // carries the same figures as its entry in the list.
        if (m == primary_monitor) primary = monitor;
    }
}

// GIO fills `error` on failure; the launch context is released after the call whether or not the
// launch succeeded.
bool launch_default_for_uri(const char* uri, GError** error) {
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context =
        launch_context_for_others(display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr);
    const bool ok = g_app_info_launch_default_for_uri(uri, context, error);
    g_object_unref(context);
    return ok;
}

// GIO may fail without setting an error, so the message then falls back to a generic "unknown
// error" text.
Status open_url_with_default(const std::string& url) {
    GError* error = nullptr;
    if (launch_default_for_uri(url.c_str(), &error)) return {};
    std::string message = error ? error->message : "未知错误";
    if (error) g_error_free(error);
    return fail(fmt::format("打开链接失败: {}", message));
}

// Lists the monitors before taking the lock, so the GDK calls never run under monitors_mutex.
// Returns true only when the list differs from the stored one. The primary is replaced every time,
// but a change in it alone does not count.
bool refresh_monitors(GtkShellState& s) {
    std::vector<Monitor> list;
    std::optional<Monitor> primary;
    list_monitors(list, primary);
    std::lock_guard lock(s.monitors_mutex);
    const bool changed = list != s.monitors;
    s.monitors = std::move(list);
    s.primary = primary;
    return changed;
}

}  // namespace gtk

namespace {

// Field-by-field copy; only the configured width and height are joined into the inner size pair.
WindowSpec spec_from_config(const ConfiguredWindow& c) {
    WindowSpec spec;
    spec.label = c.label;
    spec.page = c.page;
    spec.title = c.title;
    spec.inner_size = std::pair{c.width, c.height};
    spec.min_inner_size = c.min_size;
    spec.centered = c.centered;
    spec.decorations = c.decorations;
    spec.resizable = c.resizable;
    spec.visible = c.visible;
    spec.skip_taskbar = c.skip_taskbar;
    spec.focused = c.focus;
    spec.browser_args = c.browser_args;
    return spec;
}

// GDK follows RandR: a layout change comes as monitor-added, monitor-removed and monitors-changed,
// some of them several times. Only a list that really differs is announced.
void monitors_may_have_changed(GtkShellState& s) {
    // Repeated signals for one layout change end here once the stored list already matches.
    if (!gtk::refresh_monitors(s)) return;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(s.monitors_mutex);
        // The callbacks are copied under the lock and run after it is released, so a callback that
        // reads the monitors again, as available_monitors does, does not wait on this lock.
        callbacks = s.monitor_callbacks;
    }
    gtk::trace("monitors changed");
    for (const auto& callback : callbacks) callback();
}
void on_screen_monitors_changed(gpointer, gpointer data) { monitors_may_have_changed(*static_cast<GtkShellState*>(data)); }
// Also connected to monitor-removed, which has the same (display, monitor, data) shape; the
// monitor argument is ignored because the whole list is read again.
void on_monitor_added(GdkDisplay*, GdkMonitor*, gpointer data) {
    monitors_may_have_changed(*static_cast<GtkShellState*>(data));
}

// Returns null for a zero size or a buffer shorter than width × height × 4 bytes; a 16x16 icon
// needs at least 1024. The rows are packed RGBA with alpha, so the stride is width × 4.
// g_bytes_new copies the pixels and the pixbuf keeps its own reference to them, so only this
// function's reference is dropped. The caller owns the returned pixbuf.
GdkPixbuf* pixbuf_of(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// SIGTERM, SIGINT or SIGHUP (a logout, kill, Ctrl+C, a closed terminal), seen on the loop
// thread: the program ends the way it chose, else at once with code 0.
gboolean on_end_signal(gpointer data) {
    // The source stays installed (G_SOURCE_CONTINUE) for every signal, but once an exit is
    // requested, further signals such as a second Ctrl+C are ignored.
    auto& s = *static_cast<GtkShellState*>(data);
    if (s.exit_requested) return G_SOURCE_CONTINUE;
    gtk::trace("end requested by a signal");
    std::function<void()> callback;
    {
        std::lock_guard lock(s.callbacks_mutex);
        callback = s.end_requested;
    }
    // The callback runs outside callbacks_mutex. If it calls exit itself, its code stands and the
    // default below is skipped.
    if (callback) callback();
    if (!s.exit_requested) {
        s.exit_code = 0;
        s.exit_requested = true;
        if (s.loop) g_main_loop_quit(s.loop);
    }
    return G_SOURCE_CONTINUE;
}

// Runs `work` on the loop thread and waits for its result; directly when already there.
template <class Work>
Status run_and_wait(GtkShellState& s, Work work) {
    // Running directly on the loop thread avoids waiting on a task that only this same thread
    // could run.
    if (s.queue->on_loop_thread()) return work();
    // Both functions of the task fulfil the same promise: the first with the work's result, the
    // second with an error saying the event loop has stopped. `mutable` lets the copied `work` be
    // called through a non-const operator().
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    bool posted = s.queue->post(gtk::MainQueue::Task{
        [promise, work]() mutable { promise->set_value(work()); },
        [promise] { promise->set_value(fail("事件循环已停止")); }});
    // When the post is refused, the error is returned at once and the future is never waited on.
    if (!posted) return fail("事件循环未运行");
    return future.get();
}

}  // namespace

GtkShell::GtkShell(win32::Registry& registry, NativeWindowHost* desktop, std::string program_path)
    : s_(std::make_unique<GtkShellState>(registry, desktop, std::move(program_path))) {}

// The queue is closed first so that nothing new is posted while the instance server, the asset
// server and the async runtime are stopped.
GtkShell::~GtkShell() {
    s_->queue->close();
    s_->instance.stop();
    if (s_->asset_server) s_->asset_server->stop();
    s_->runtime.shutdown();
}

std::filesystem::path GtkShell::roaming_dir_for(const std::string& identifier) { return gtk::roaming_dir(identifier); }
std::filesystem::path GtkShell::local_data_dir_for(const std::string& identifier) {
    return gtk::local_data_dir(identifier);
}
Result<std::filesystem::path> GtkShell::runtime_dir_for(const std::string& identifier) {
    auto dir = gtk::private_runtime_dir(identifier);
    if (!dir) return fail(dir.error());
    return dir->path;
}
// Strips every leading slash, so "/index.html" and "//index.html" both become
// "{scheme}://localhost/index.html".
std::string GtkShell::page_url(const std::string& page) {
    std::string path = page;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return fmt::format("{}://localhost/{}", kPageScheme, path);
}

// Starts GTK early only to read the monitors. Nothing is stored in the shell's state, and the
// primary monitor is discarded.
Result<std::vector<Monitor>> GtkShell::probe_monitors() {
    // The first start of GTK in this process: the painting is chosen before it.
    gtk::choose_rendering();
    if (!gtk_init_check(nullptr, nullptr)) return fail("无法初始化 GTK：没有可用的显示");
    std::vector<Monitor> list;
    std::optional<Monitor> primary;
    gtk::list_monitors(list, primary);
    return list;
}

// The register_* calls only record what is wanted; run() acts on the flags and arguments, so they
// must come before it.
void GtkShell::register_single_instance(SecondInstanceCallback callback) {
    s_->second_instance = std::move(callback);
    s_->single_instance_registered = true;
}
void GtkShell::register_opener() { s_->opener_registered = true; }
void GtkShell::register_dialogs() { s_->dialogs_registered = true; }
void GtkShell::register_autostart(std::vector<std::string> launch_args) {
    s_->autostart_args = std::move(launch_args);
    s_->autostart_registered = true;
}
void GtkShell::set_command_handler(CommandHandler handler) { s_->command_handler = std::move(handler); }
void GtkShell::set_setup_hook(SetupHook hook) { s_->setup_hook = std::move(hook); }
// The flag is passed to build_window_now for each configured window in run(); load_held_pages
// loads those pages later.
void GtkShell::hold_configured_pages() { s_->hold_configured_pages = true; }

// Copies the window list under windows_mutex, then loads each held page on the loop thread without
// holding the lock.
void GtkShell::load_held_pages() {
    GtkShellState& s = *s_;
    s.run_or_post([&s] {
        std::vector<std::shared_ptr<gtk::WindowRec>> all;
        {
            std::lock_guard lock(s.windows_mutex);
            all = s.windows;
        }
        for (auto& w : all) gtk::load_held_page(*w);
    });
}

Result<int> GtkShell::run(std::shared_ptr<const AppContext> context) {
    GtkShellState& s = *s_;
    // A null context is rejected before any state or signal handler is touched.
    if (!context) return fail("应用上下文为空");
    {
        std::lock_guard lock(s.context_mutex);
        s.context = context;
    }
    // From here on an end request goes through the loop, so what this start makes is removed.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, &s);
    // A runtime folder that cannot be made is fatal only for the single-instance check; without
    // it, the asset server and the stale-file cleanup are skipped.
    auto runtime = gtk::private_runtime_dir(context->identifier);
    std::optional<std::filesystem::path> runtime_dir;
    if (runtime) runtime_dir = runtime->path;

    // The instance socket's name: a file in the runtime folder, or an abstract name ('@').
    std::string instance_socket;
    if (s.single_instance_registered) {
        if (!runtime) return fail(runtime.error());
        instance_socket = gtk::instance_socket(context->identifier, *runtime);
        auto role = s.instance.acquire(instance_socket);
        if (!role) return fail(role.error());
        // _exit skips destructors and atexit handlers, so the stdio buffers are flushed by hand
        // first. The exit code is 0 when the hand-over succeeded and 1 when it did not.
        if (*role == gtk::SingleInstance::Role::Secondary) {
            auto sent = s.instance.hand_over(gtk::current_instance_message());
            if (!sent) log_line(fmt::format("[shell] {}", sent.error()));
            else log_line("[shell] 程序已在运行：已把这次启动交给正在运行的实例");
            // The running instance takes over; this process ends here, before any window or hook.
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(sent ? 0 : 1);
        }
        // Each message from a later start is moved into a task on the loop queue, so the
        // second_instance callback runs on the loop thread.
        s.instance.serve([&s](gtk::InstanceMessage message) {
            s.queue->post([&s, message = std::move(message)] {
                if (s.second_instance) s.second_instance(message.args, message.working_dir);
            });
        });
    }

    // Only one process of ours starts past this point at a time: what dead ones left goes.
    if (runtime_dir)
        if (std::size_t removed = gtk::remove_stale_runtime_files(*runtime_dir))
            gtk::trace(fmt::format("removed {} stale runtime files", removed));

    // The asset scope exists only from here on; allow_asset_directory and asset_path_allowed fail
    // or deny before this point.
    s.scope = std::make_unique<AssetScope>(context->asset_scope, gtk::local_data_dir(context->identifier));
    if (s.autostart_registered)
        s.autostart = std::make_unique<AutostartFacility>(s.registry, context->product_name, s.program_path,
                                                          s.autostart_args);

    // Video on the asset scheme: our GStreamer element in the web process asks this server.
    if (runtime_dir) {
        // The server asks the scope about each requested path and maps a web process id to its
        // video window. Both callbacks hold `s` by reference, and the server is stopped in cleanup
        // and in the destructor.
        s.asset_server = std::make_unique<gtk::AssetServer>(
            [&s](const std::filesystem::path& p) { return s.scope && s.scope->allows(p); },
            [&s](pid_t pid) { return gtk::video_window_of(s, pid); });
        // The process id in the name keeps two processes from sharing a socket, e.g.
        // asset-4242.sock. Only a started server's path is exported to web processes.
        auto started = s.asset_server->start(*runtime_dir / fmt::format("asset-{}.sock", ::getpid()));
        if (started) gtk::set_for_web_processes(fdchan::kSocketEnv, s.asset_server->socket_path().string());
        else log_line(fmt::format("[shell] 视频资源通道不可用: {}", started.error()));
    }
    std::filesystem::path plugin_dir = find_module_dir("gst", ORISELLE_GST_PLUGIN_DIR, "libgstoriselleasset.so");
    // Prepended with ':' so that the web processes' GStreamer searches this folder before any
    // already listed.
    if (!plugin_dir.empty()) gtk::prepend_for_web_processes("GST_PLUGIN_PATH", plugin_dir.string(), ':');
    else log_line("[shell] 未找到视频资源插件，视频壁纸将无法播放");
    // Adds "asset" to WebKit's permitted GStreamer URI protocols, ','-separated, so the video
    // element may open asset URLs.
    gtk::prepend_for_web_processes("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset", ',');
    const gtk::RenderingChoice rendering = gtk::choose_rendering();
    if (rendering.cpu_painting) log_line("[shell] 没有可用的 GPU，网页内容改用 CPU 绘制");
    if (rendering.direct_video) log_line("[shell] 没有可用的 GPU，壁纸视频直接绘制到壁纸窗口");
    if (rendering.without_gl) log_line("[shell] 没有可用的 GPU，窗口和网页不使用 GL 与合成");

    if (!gtk_init_check(nullptr, nullptr)) return fail("无法初始化 GTK：没有可用的显示");
    {
        // A session that ends by taking the X server away: this start's sockets go with it.
        std::vector<std::string> files;
        if (s.asset_server) files.push_back(s.asset_server->socket_path().string());
        // A name starting with '@' is an abstract socket with no file, so only a filesystem path
        // is listed for removal.
        if (!instance_socket.empty() && !instance_socket.starts_with('@')) files.push_back(instance_socket);
        gtk::clean_up_on_display_loss(std::move(files), runtime && runtime->last_resort ? runtime_dir->string() : "");
    }
    g_set_application_name(context->product_name.c_str());
    if (context->default_window_icon)
        if (GdkPixbuf* icon = pixbuf_of(*context->default_window_icon)) {
            // GTK keeps its own reference to the default icon, so this one is released at once.
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    // Binds the queue to this thread; from here posts are accepted and on_loop_thread is true
    // here.
    s.queue->open_on_this_thread();
    s.loop = g_main_loop_new(nullptr, FALSE);

    auto data_dir = gtk::local_data_dir(context->identifier) / "webview";
    // Website data and cache live under the local data folder, in webview/data and webview/cache.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (data_dir / "data").c_str(), "base-cache-directory", (data_dir / "cache").c_str(),
        nullptr);
    s.web_context = webkit_web_context_new_with_website_data_manager(data);
    // The web context holds its own reference to the data manager.
    g_object_unref(data);
    // Our web processes get no session bus, so no page shows up there as a media player.
    std::filesystem::path extension_dir =
        find_module_dir("webext", ORISELLE_WEB_EXTENSION_DIR, "liboriselle-web-process.so");
    if (!extension_dir.empty()) webkit_web_context_set_web_extensions_directory(s.web_context, extension_dir.c_str());
    else log_line("[shell] 未找到网页进程扩展，壁纸可能以媒体播放器出现在桌面上");
    // The plugin folder is added read-only. The runtime folder is writable, because the web
    // processes must connect to the sockets in it.
    if (webkit_web_context_get_sandbox_enabled(s.web_context)) {
        if (!plugin_dir.empty()) webkit_web_context_add_path_to_sandbox(s.web_context, plugin_dir.c_str(), TRUE);
        if (runtime_dir) webkit_web_context_add_path_to_sandbox(s.web_context, runtime_dir->c_str(), FALSE);
    }
    gtk::register_schemes(s);

    GdkDisplay* display = gdk_display_get_default();
    // The first list is stored without announcing it. Later changes come through the three signals
    // below.
    gtk::refresh_monitors(s);
    g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitor_added), &s);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(on_monitor_added), &s);
    g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(on_screen_monitors_changed), &s);

    // Shared by the error paths and the normal end. The queue is closed first so that no task runs
    // while the windows, servers and tray go away. rmdir removes the last-resort folder only when
    // it is empty. The start gate is released here too, so threads waiting on it are not left
    // waiting when start-up fails.
    auto cleanup = [&s, last_resort = runtime && runtime->last_resort, runtime_dir] {
        s.queue->close();
        gtk::destroy_all_windows(s);
        s.instance.stop();
        if (s.asset_server) s.asset_server->stop();
        gtk::destroy_tray(s);
        // A folder beside the fixed name goes once nothing of a running start is left in it.
        if (last_resort) ::rmdir(runtime_dir->c_str());
        toolkit_start_gate().release();
    };

    for (const auto& configured : context->windows) {
        // The windows are built synchronously on this thread. The first failure runs cleanup,
        // which also destroys the windows already built, and returns that error.
        if (auto built = gtk::build_window_now(s, spec_from_config(configured), s.hold_configured_pages); !built) {
            cleanup();
            return fail(built.error());
        }
    }
    if (s.setup_hook) {
        if (auto ok = s.setup_hook(*this); !ok) {
            cleanup();
            return fail(ok.error());
        }
    }
    // The toolkit, the web context, the windows and the start-up hook are set up: threads that
    // waited for that may now begin their own GIO work.
    toolkit_start_gate().release();
    // An exit requested during start-up, for example by the setup hook, skips the loop and goes
    // straight to cleanup.
    if (!s.exit_requested) g_main_loop_run(s.loop);
    cleanup();
    return s.exit_code.load();
}

// Before the loop exists, this only records the code and the request; run() then skips the loop.
// g_main_loop_quit may be called from any thread.
void GtkShell::exit(int code) {
    s_->exit_code = code;
    s_->exit_requested = true;
    if (s_->loop) g_main_loop_quit(s_->loop);
}

std::shared_ptr<const AppContext> GtkShell::context() const { return s_->ctx(); }
bool GtkShell::on_event_loop_thread() const { return s_->queue->on_loop_thread(); }

Status GtkShell::build_window(const WindowSpec& spec) {
    // The spec is copied into the task; the caller blocks until the window is built or the queue
    // refuses the task.
    return run_and_wait(*s_, [this, spec] { return gtk::build_window_now(*s_, spec); });
}

std::vector<std::string> GtkShell::window_labels() const {
    std::lock_guard lock(s_->windows_mutex);
    std::vector<std::string> labels;
    for (const auto& w : s_->windows)
        if (!w->closing) labels.push_back(w->spec.label);
    return labels;
}

bool GtkShell::has_window(const std::string& label) const { return gtk::find_window(*s_, label) != nullptr; }

namespace {
template <class Op>
Status window_op(GtkShellState& s, const std::string& label, Op op) {
    auto w = gtk::find_window(s, label);
    if (!w) return fail(fmt::format("窗口 {} 不存在", label));
    std::weak_ptr<gtk::WindowRec> weak = w;
    if (!s.run_or_post([weak, op] {
            if (auto window = weak.lock()) op(*window);
        }))
        return fail("事件循环未运行");
    return {};
}
}  // namespace

Status GtkShell::show_window(const std::string& label) { return window_op(*s_, label, gtk::show_now); }
Status GtkShell::hide_window(const std::string& label) { return window_op(*s_, label, gtk::hide_now); }
Status GtkShell::unminimize_window(const std::string& label) { return window_op(*s_, label, gtk::unminimize_now); }
Status GtkShell::minimize_window(const std::string& label) { return window_op(*s_, label, gtk::minimize_now); }
Status GtkShell::focus_window(const std::string& label) { return window_op(*s_, label, gtk::focus_now); }
Status GtkShell::destroy_window(const std::string& label) { return window_op(*s_, label, gtk::destroy_now); }

// Handles exist only with a desktop window host. A zero handle means the window has not finished
// being created.
Result<win32::Hwnd> GtkShell::native_handle(const std::string& label) {
    auto w = gtk::find_window(*s_, label);
    if (!w) return fail(fmt::format("窗口 {} 不存在", label));
    if (!s_->host) return fail("没有桌面窗口模型，窗口没有句柄");
    win32::Hwnd hwnd = w->hwnd.load();
    if (!hwnd) return fail(fmt::format("窗口 {} 尚未创建完成", label));
    return hwnd;
}

Status GtkShell::on_window_event(const std::string& label, std::function<void(WindowEvent&)> hook) {
    // The hook is appended on the loop thread, like the other window operations.
    return window_op(*s_, label, [hook = std::move(hook)](gtk::WindowRec& w) { w.hooks.push_back(hook); });
}

Status GtkShell::run_on_main_thread(std::function<void()> work) {
    if (!s_->run_or_post(std::move(work))) return fail("事件循环未运行");
    return {};
}

Result<std::vector<Monitor>> GtkShell::available_monitors() {
    // The stored list is read only while the queue is open, so it is never read before run() has
    // filled it.
    if (!s_->queue->is_open()) return fail("事件循环未运行，无法获取显示器");
    std::lock_guard lock(s_->monitors_mutex);
    return s_->monitors;
}

void GtkShell::on_monitors_changed(std::function<void()> callback) {
    std::lock_guard lock(s_->monitors_mutex);
    s_->monitor_callbacks.push_back(std::move(callback));
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
    if (!s_->queue->is_open()) return fail("事件循环未运行，无法获取显示器");
    std::lock_guard lock(s_->monitors_mutex);
    return s_->primary;
}

Result<std::filesystem::path> GtkShell::app_config_dir() {
    auto context = s_->ctx();
    if (!context) return fail("应用尚未启动，无法确定配置目录");
    return gtk::roaming_dir(context->identifier);
}

Result<std::filesystem::path> GtkShell::app_local_data_dir() {
    auto context = s_->ctx();
    if (!context) return fail("应用尚未启动，无法确定数据目录");
    return gtk::local_data_dir(context->identifier);
}

Status GtkShell::allow_asset_directory(const std::filesystem::path& dir, bool recursive) {
    if (!s_->scope) return fail("应用尚未启动，无法修改资源范围");
    return s_->scope->allow_directory(dir, recursive);
}

bool GtkShell::asset_path_allowed(const std::filesystem::path& path) const {
    return s_->scope && s_->scope->allows(path);
}

namespace {
Status send_event(GtkShellState& s, const std::string& event, const std::string& payload_json,
                  std::optional<std::string> target) {
    // The payload is only validated, never parsed into a tree, so its text and member order reach
    // the pages unchanged.
    if (!nlohmann::json::accept(payload_json)) return fail(fmt::format("事件 {} 的内容不是有效的 JSON", event));
    // Passed on as written, so the payload keeps its member order.
    const std::string& text = payload_json;
    if (!s.run_or_post([&s, event, text, target] { gtk::deliver_event_now(s, event, text, target); }))
        return fail(fmt::format("事件循环未运行，无法发送事件 {}", event));
    // Native listeners run on the calling thread right after the delivery is queued, so they may
    // see the event before the pages do. They are not called when queuing fails.
    gtk::call_native_listeners(s, event, text);
    return {};
}
}  // namespace

Status GtkShell::emit(const std::string& event, const std::string& payload_json) {
    return send_event(*s_, event, payload_json, std::nullopt);
}

Status GtkShell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
    return send_event(*s_, event, payload_json, label);
}

void GtkShell::listen_any(const std::string& event, EventListener listener) {
    std::lock_guard lock(s_->listeners_mutex);
    // Several listeners may be added for one event name; all of them are kept.
    s_->native_listeners[event].push_back(std::move(listener));
}

Result<std::shared_ptr<MenuItem>> GtkShell::create_menu_item(const std::string& id, const std::string& text,
                                                            bool enabled, const std::optional<std::string>&) {
    // Tray menus carry no keyboard accelerators; the accelerator is not shown.
    return gtk::make_menu_item(*s_, id, text, enabled);
}

Status GtkShell::create_tray(TraySpec spec) {
    // The spec is held by a shared pointer, so the task stays cheap to copy and the spec is moved
    // into create_tray_now when the task runs.
    auto shared = std::make_shared<TraySpec>(std::move(spec));
    return run_and_wait(*s_, [this, shared] { return gtk::create_tray_now(*s_, std::move(*shared)); });
}

bool GtkShell::tray_hosted() const { return s_->tray_hosted.load(); }
bool GtkShell::windows_listed() const { return gtk::window_manager_lists_windows(); }

void GtkShell::on_tray_hosted_changed(std::function<void(bool)> callback) {
    std::lock_guard lock(s_->callbacks_mutex);
    s_->tray_hosted_callbacks.push_back(std::move(callback));
}

void GtkShell::on_end_requested(std::function<void()> callback) {
    std::lock_guard lock(s_->callbacks_mutex);
    // Only one end-request callback is kept; a later call replaces the earlier one.
    s_->end_requested = std::move(callback);
}

Status GtkShell::open_url(const std::string& url) { return gtk::open_url_with_default(url); }

Status GtkShell::open_path(const std::string& path) {
    GError* error = nullptr;
    // g_filename_to_uri needs an absolute path and fails on a relative one. An error from either
    // step ends up in the same message, and the launch is not tried without a URI.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    bool ok = uri && gtk::launch_default_for_uri(uri, &error);
    g_free(uri);
    if (ok) return {};
    std::string message = error ? error->message : "未知错误";
    if (error) g_error_free(error);
    return fail(fmt::format("打开路径失败: {}", message));
}

Status GtkShell::autostart_enable() {
    // The autostart facility exists only when register_autostart was called before run() reached
    // this point.
    if (!s_->autostart) return fail("自启动功能未注册");
    return s_->autostart->enable();
}

Status GtkShell::autostart_disable() {
    if (!s_->autostart) return fail("自启动功能未注册");
    return s_->autostart->disable();
}

Result<bool> GtkShell::autostart_is_enabled() {
    if (!s_->autostart) return fail("自启动功能未注册");
    return s_->autostart->is_enabled();
}

AsyncRuntime& GtkShell::runtime() { return s_->runtime; }

}  // namespace ori::shell
