// The user's presence, followed over D-Bus on a thread of its own.
#include "platform/win32/x11/session_presence.h"

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/start_gate.h"

namespace ori::win32::x11 {

namespace {

// The screen saver's bus name is also used as its interface name and as the sender filter for
// ActiveChanged.
constexpr const char* kSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// Takes ownership of the error: frees it and returns its message, or a fixed fallback text when no
// error was given.
std::string take_message(GError* error) {
    std::string text = error ? error->message : "未知错误";
    if (error) g_error_free(error);
    return text;
}

// Only tests the error and never frees it; callers free it themselves on both branches.
bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// The GIO types a bus connection and our calls on it go through, registered and initialised by
// the thread that makes the watcher, so the watcher's own thread finds them ready and never
// takes the type system's initialisation lock for them while another thread holds it. The
// addresses are among them: connecting to a bus at a Unix path goes through the socket and proxy
// address types and the proxy resolver, the system bus's address through a network address --
// the very type WebKit's inspector server registers on the main thread as it starts.
void prepare_gio_types() {
    const GType classed[] = {
        G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_AUTH_OBSERVER,
        G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET, G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_CONNECTION,
        G_TYPE_NETWORK_ADDRESS, G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS,
        G_TYPE_PROXY_ADDRESS,
        G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_CREDENTIALS, G_TYPE_UNIX_CREDENTIALS_MESSAGE, G_TYPE_UNIX_FD_LIST,
        G_TYPE_MEMORY_INPUT_STREAM, G_TYPE_DATA_INPUT_STREAM, G_TYPE_DATA_OUTPUT_STREAM,
        G_TYPE_DBUS_CONNECTION_FLAGS, G_TYPE_DBUS_CAPABILITY_FLAGS, G_TYPE_DBUS_CALL_FLAGS, G_TYPE_DBUS_SIGNAL_FLAGS,
        G_TYPE_BUS_NAME_WATCHER_FLAGS, G_TYPE_SOCKET_FAMILY, G_TYPE_SOCKET_TYPE, G_TYPE_SOCKET_PROTOCOL,
        G_TYPE_UNIX_SOCKET_ADDRESS_TYPE,
    };
    // Taking a class reference forces the type's class initialisation to run now. The reference is
    // dropped at once, because the initialised class stays in place.
    for (GType type : classed) g_type_class_unref(g_type_class_ref(type));
    const GType interfaces[] = {G_TYPE_INITABLE, G_TYPE_ASYNC_INITABLE, G_TYPE_ASYNC_RESULT,
                                G_TYPE_SOCKET_CONNECTABLE, G_TYPE_PROXY_RESOLVER, G_TYPE_POLLABLE_INPUT_STREAM,
                                G_TYPE_POLLABLE_OUTPUT_STREAM};
    // Interfaces have no class, so their default vtable is referenced instead, for the same
    // effect.
    for (GType type : interfaces) g_type_default_interface_unref(g_type_default_interface_ref(type));
}

}  // namespace

// The four atomics are written on the loop thread and read from any thread by away(); everything
// else below them belongs to the loop thread.
struct SessionPresence::Impl {
    std::atomic<bool> stopping{false};
    std::atomic<bool> saver_active{false};
    std::atomic<bool> locked{false};
    std::atomic<bool> inactive{false};

    // A private context, made thread-default in run(), so the D-Bus callbacks are dispatched on
    // the watcher thread and never on the program's default context.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Shared by every asynchronous call. teardown() cancels it so that pending replies complete
    // with G_IO_ERROR_CANCELLED.
    GCancellable* cancellable = g_cancellable_new();
    std::thread thread;

    // Loop thread only.
    GDBusConnection* session_bus = nullptr;
    GDBusConnection* system_bus = nullptr;
    // Subscription and watch ids; 0 means none, and teardown() skips those.
    guint saver_watch = 0, saver_signal = 0, logind_watch = 0, session_signal = 0;
    // Keeps the missing-session message to one log line, however often logind reappears.
    bool logged_no_session = false;

    void run();
    void teardown();

    // ---- the screen saver ----
    static void on_saver_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        // Asks the unique owner that just appeared; the reply must be a single boolean or the call
        // fails.
        g_dbus_connection_call(bus, owner, kSaverPath, kSaverName, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, static_cast<Impl*>(data)->cancellable, on_get_active, data);
    }
    static void on_saver_vanished(GDBusConnection*, const gchar*, gpointer data) {
        // A vanished saver counts as not active, so the user is not reported away because of it.
        static_cast<Impl*>(data)->saver_active = false;
    }
    static void on_get_active(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            if (!cancelled(error))
                log_line(fmt::format("[desktop] 无法读取屏幕保护程序状态: {}", take_message(error)));
            else
                g_error_free(error);
            // A cancelled call comes from teardown(); it is freed without logging.
            return;
        }
        gboolean active = FALSE;
        g_variant_get(reply, "(b)", &active);
        g_variant_unref(reply);
        static_cast<Impl*>(data)->saver_active = active;
    }
    static void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer data) {
        // g_variant_get requires the exact type, so a malformed signal is ignored instead of read.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean active = FALSE;
        g_variant_get(parameters, "(b)", &active);
        static_cast<Impl*>(data)->saver_active = active;
    }

    // ---- logind ----
    static void on_logind_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        // "auto": the caller's own session, else the user's graphical session.
        g_dbus_connection_call(bus, owner, kLogindPath, "org.freedesktop.login1.Manager", "GetSession",
                               g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                               static_cast<Impl*>(data)->cancellable, on_session_found, data);
    }
    static void on_logind_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        // Clears the subscription and both flags, so a missing logind counts as present.
        d->forget_session();
    }
    void forget_session() {
        // Uses system_bus, which is set whenever logind could be watched, because the watch exists
        // only on that connection.
        if (session_signal) g_dbus_connection_signal_unsubscribe(system_bus, session_signal);
        session_signal = 0;
        locked = false;
        inactive = false;
    }
    static void on_session_found(GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            if (cancelled(error)) {
                g_error_free(error);
                return;
            }
            std::string message = take_message(error);
            if (!d->logged_no_session)
                log_line(fmt::format("[desktop] logind 中没有本程序的登录会话，锁屏状态只看屏幕保护程序: {}", message));
            // Set even after a first failure, so a later appearance of logind that also fails
            // stays silent.
            d->logged_no_session = true;
            return;
        }
        const gchar* path = nullptr;
        // "&o" borrows the string from the reply, so the reply is released only after path has
        // been used.
        g_variant_get(reply, "(&o)", &path);
        // Drops any earlier subscription, so that logind reappearing does not leave two handlers
        // on the session.
        d->forget_session();
        d->session_signal = g_dbus_connection_signal_subscribe(
            d->system_bus, kLogindName, "org.freedesktop.DBus.Properties", "PropertiesChanged", path,
            kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE, on_session_changed, d, nullptr);
        // The read comes after the subscription, so a change made between the two steps is not
        // missed.
        d->read_session(path);
        g_variant_unref(reply);
    }
    void read_session(const gchar* path) {
        g_dbus_connection_call(system_bus, kLogindName, path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", kSessionInterface), G_VARIANT_TYPE("(a{sv})"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_session_read, this);
    }
    // Only keys present in the dict are applied; missing keys keep their old value. Active=false
    // sets inactive, which away() counts.
    void take_properties(GVariant* dict) {
        gboolean value = FALSE;
        if (g_variant_lookup(dict, "LockedHint", "b", &value)) locked = value;
        if (g_variant_lookup(dict, "Active", "b", &value)) inactive = !value;
    }
    static void on_session_read(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            if (!cancelled(error)) log_line(fmt::format("[desktop] 无法读取登录会话状态: {}", take_message(error)));
            else g_error_free(error);
            return;
        }
        // The reply is a one-element tuple; child 0 is the a{sv} dictionary.
        GVariant* dict = g_variant_get_child_value(reply, 0);
        static_cast<Impl*>(data)->take_properties(dict);
        g_variant_unref(dict);
        g_variant_unref(reply);
    }
    static void on_session_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        // PropertiesChanged carries (interface name, changed properties, names invalidated without
        // a value).
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        d->take_properties(changed);
        g_variant_unref(changed);
        // Properties announced without their value are read again.
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        bool reread = false;
        GVariantIter iter;
        const gchar* name = nullptr;
        g_variant_iter_init(&iter, invalidated);
        while (g_variant_iter_next(&iter, "&s", &name))
            reread = reread || g_str_equal(name, "LockedHint") || g_str_equal(name, "Active");
        g_variant_unref(invalidated);
        // path is the session object the subscription was filtered on, so the same session is read
        // again.
        if (reread) d->read_session(path);
    }
};

void SessionPresence::Impl::run() {
    // The program starts this before its toolkit is set up; the buses wait until it is.
    toolkit_start_gate().wait([this] { return stopping.load(); });
    if (stopping) return;
    // From here on, the async calls, watches and subscriptions created on this thread attach to
    // the private context.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // On failure, session_bus stays null, and later steps check for that before using it.
    session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_bus) {
        saver_signal = g_dbus_connection_signal_subscribe(session_bus, kSaverName, kSaverName, "ActiveChanged",
                                                          nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_active_changed, this, nullptr);
        saver_watch = g_bus_watch_name_on_connection(session_bus, kSaverName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_saver_appeared, on_saver_vanished, this, nullptr);
    } else {
        log_line(fmt::format("[desktop] 会话总线不可用，无法得知屏幕保护程序状态: {}", take_message(error)));
        // take_message has freed the error; the variable must be null again before it is reused
        // for the system bus.
        error = nullptr;
    }
    system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system_bus) {
        logind_watch = g_bus_watch_name_on_connection(system_bus, kLogindName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_logind_appeared, on_logind_vanished, this, nullptr);
    } else {
        log_line(fmt::format("[desktop] 系统总线不可用，无法得知 logind 的锁屏状态: {}", take_message(error)));
    }
    // Returns only when the destructor's queued quit runs.
    g_main_loop_run(loop);
    // Teardown runs while the context is still thread-default, so the cancelled callbacks dispatch
    // here.
    teardown();
    g_main_context_pop_thread_default(context);
}

void SessionPresence::Impl::teardown() {
    // Cancel first, so the iteration below delivers every pending reply as cancelled.
    g_cancellable_cancel(cancellable);
    if (saver_watch) g_bus_unwatch_name(saver_watch);
    if (logind_watch) g_bus_unwatch_name(logind_watch);
    if (saver_signal) g_dbus_connection_signal_unsubscribe(session_bus, saver_signal);
    if (session_signal) g_dbus_connection_signal_unsubscribe(system_bus, session_signal);
    // Zeroed so that nothing tries to remove them a second time.
    saver_watch = logind_watch = saver_signal = session_signal = 0;
    // Let the cancelled calls report back while this object still exists.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Dropped only after the drain, because the callbacks above still use these connections.
    if (session_bus) g_object_unref(session_bus);
    if (system_bus) g_object_unref(system_bus);
    session_bus = system_bus = nullptr;
}

SessionPresence::SessionPresence() {
    // Runs on the constructing thread before the watcher thread exists (see prepare_gio_types).
    prepare_gio_types();
    impl_ = std::make_unique<Impl>();
    // The raw pointer stays valid because the destructor joins the thread before impl_ is
    // destroyed.
    impl_->thread = std::thread([d = impl_.get()] { d->run(); });
}

SessionPresence::~SessionPresence() {
    impl_->stopping = true;
    // Releases run() if it is still waiting at the start gate; it then sees stopping and returns
    // early.
    toolkit_start_gate().wake();
    // Queued, not called here: the thread may not be running its loop yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        impl_->loop, nullptr);
    // If run() returned early, this source never runs, but join() still returns because the thread
    // has already ended.
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    // The thread must finish before the loop, context and cancellable it uses are released.
    if (impl_->thread.joinable()) impl_->thread.join();
    g_object_unref(impl_->cancellable);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Any one of the three states counts as away; each is false while its service is missing.
bool SessionPresence::away() const {
    return impl_->saver_active.load() || impl_->locked.load() || impl_->inactive.load();
}

}  // namespace ori::win32::x11
