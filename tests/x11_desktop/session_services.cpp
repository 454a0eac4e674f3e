// Stand-ins for the session's services, for the desktop tests, on private buses:
//   --watcher   org.kde.StatusNotifierWatcher on the session bus; prints "registered SERVICE"
//   --saver     org.freedesktop.ScreenSaver on the session bus (GetActive, ActiveChanged)
//   --logind    org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS): GetSession
//               answers one session whose LockedHint and Active are read with GetAll and
//               announced with PropertiesChanged
// Commands on standard input: "saver on|off", "locked on|off", "active on|off", "quit".
// Prints "ready" once every requested name is owned, and "done CMD" after each command.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// GetSession returns this path whatever session it is asked for. The Session properties are also
// exported and announced here.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// Parsed once in main. export_object picks each interface out of it by name, so the names passed
// there must match these.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <signal name="ActiveChanged"><arg type="b"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <property name="Active" type="b" access="read"/>
  </interface>
</node>)xml";

// Shared by the callbacks, which all run on the main loop. session and system stay null unless
// their options were given, and on_input checks them before emitting.
struct State {
    GDBusNodeInfo* node = nullptr;
    GDBusConnection* session = nullptr;
    GDBusConnection* system = nullptr;
    GMainLoop* loop = nullptr;
    // own() counts wanted names and on_acquired counts owned ones; "ready" is printed when the two
    // meet.
    int names_wanted = 0, names_owned = 0;
    // Until a command changes them, the services report the screen saver off and the session
    // unlocked and active.
    bool saver = false, locked = false, active = true;
    std::string items;
};
State st;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // Only the latest registered item is kept; each new registration replaces the previous
        // one.
        st.items = service;
        // The line gives the registered service followed by the caller's unique bus name.
        say(std::string("registered ") + service + " " + sender);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "RegisterStatusNotifierHost") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetActive") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", st.saver));
    } else if (name == "GetSession") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else {
        // Any other method on an exported interface gets an UnknownMethod error naming the
        // interface and method.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s.%s", interface,
                                              method);
    }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                 gpointer) {
    std::string name = property;
    if (name == "RegisteredStatusNotifierItems") {
        // The array has one element when an item is registered and zero otherwise. For example,
        // with items empty the length is 0, so an empty "as" is returned.
        const gchar* items[] = {st.items.c_str(), nullptr};
        return g_variant_new_strv(items, st.items.empty() ? 0 : 1);
    }
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "LockedHint") return g_variant_new_boolean(st.locked);
    if (name == "Active") return g_variant_new_boolean(st.active);
    // An unknown property sets the error and returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return nullptr;
}

// Every exported object shares this vtable. It has no set_property handler, so no property can be
// written.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// A failed registration ends the process with status 1, so the test sees the output close without
// "ready".
void export_object(GDBusConnection* bus, const char* path, const char* interface) {
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(bus, path, g_dbus_node_info_lookup_interface(st.node, interface), &kVtable,
                                           nullptr, nullptr, &error)) {
        std::fprintf(stderr, "session_services: %s\n", error->message);
        std::exit(1);
    }
}

// With --saver and --logind two names are wanted, so "ready" follows the second acquisition,
// whichever bus it comes from.
void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    if (++st.names_owned == st.names_wanted) say("ready");
}
// GIO calls this when a name cannot be obtained or is lost later; either case ends the process.
void on_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "session_services: lost %s\n", name);
    std::exit(1);
}

void own(GDBusConnection* bus, const char* name) {
    // The count rises here, before the main loop runs, and on_acquired is only delivered from that
    // loop.
    ++st.names_wanted;
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, on_lost, nullptr, nullptr);
}

// Emits PropertiesChanged for the Session interface with one changed property and no invalidated
// ones. A null destination broadcasts it. The callers ensure st.system is non-null.
void session_changed(const char* property, bool value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", property, g_variant_new_boolean(value));
    g_dbus_connection_emit_signal(st.system, nullptr, kSessionPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
}

// A read that does not give a normal line (end of file or error) stops the loop, just as "quit"
// does.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(st.loop);
        return G_SOURCE_REMOVE;
    }
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    // "on" is true only when the command ends with " on". For example, "saver on" gives true,
    // while "saver off" or "saver of" give false.
    const bool on = command.size() > 3 && command.compare(command.size() - 3, 3, " on") == 0;
    // A command for a service that was not started has a null bus, so it falls through to
    // "unknown".
    if (command.rfind("saver ", 0) == 0 && st.session) {
        st.saver = on;
        g_dbus_connection_emit_signal(st.session, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                      "ActiveChanged", g_variant_new("(b)", on), nullptr);
    } else if (command.rfind("locked ", 0) == 0 && st.system) {
        st.locked = on;
        session_changed("LockedHint", on);
    } else if (command.rfind("active ", 0) == 0 && st.system) {
        st.active = on;
        session_changed("Active", on);
    } else if (command == "quit") {
        g_main_loop_quit(st.loop);
        return G_SOURCE_REMOVE;
    } else {
        // Unknown commands get no "done" line, so a test waiting for one does not see a match.
        say("unknown " + command);
        return G_SOURCE_CONTINUE;
    }
    // Both connections are flushed before "done", so the signal has left this process by the time
    // the test reads that line.
    for (GDBusConnection* c : {st.session, st.system})
        if (c) g_dbus_connection_flush_sync(c, nullptr, nullptr);
    say("done " + command);
    return G_SOURCE_CONTINUE;
}

// A failed connection ends the process with status 1.
GDBusConnection* bus(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
    if (!c) {
        std::fprintf(stderr, "session_services: %s\n", error->message);
        std::exit(1);
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    bool watcher = false, saver = false, logind = false;
    // Options may come in any order and may repeat; other arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        watcher = watcher || !std::strcmp(argv[i], "--watcher");
        saver = saver || !std::strcmp(argv[i], "--saver");
        logind = logind || !std::strcmp(argv[i], "--logind");
    }
    st.node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    st.loop = g_main_loop_new(nullptr, FALSE);
    // The watcher and the screen saver share one session-bus connection.
    if (watcher || saver) st.session = bus(G_BUS_TYPE_SESSION);
    if (logind) st.system = bus(G_BUS_TYPE_SYSTEM);
    if (watcher) {
        export_object(st.session, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
        own(st.session, "org.kde.StatusNotifierWatcher");
    }
    if (saver) {
        export_object(st.session, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
        own(st.session, "org.freedesktop.ScreenSaver");
    }
    if (logind) {
        export_object(st.system, "/org/freedesktop/login1", "org.freedesktop.login1.Manager");
        // The Manager and Session objects sit on the same system connection, both under the one
        // owned name.
        export_object(st.system, kSessionPath, "org.freedesktop.login1.Session");
        own(st.system, "org.freedesktop.login1");
    }
    // With no options nothing needs owning, so readiness is announced at once.
    if (st.names_wanted == 0) say("ready");
    GIOChannel* input = g_io_channel_unix_new(0);
    // G_IO_HUP is also watched, so a closed stdin wakes on_input, whose failed read stops the
    // loop.
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
    g_main_loop_run(st.loop);
    return 0;
}
