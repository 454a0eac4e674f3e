// The X11 session's desktop against a real X server (Xorg, dummy driver, two monitors) with and
// without a real window manager (openbox), and the user's presence against stand-in session
// services on private buses. Started by run_on_xorg.sh, which provides the server and the buses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "platform/win32/x11/x11_desktop.h"
#include "src/fullscreen/fullscreen.h"
#include "src/fullscreen/fullscreen_state.h"
#include "src/settings/settings.h"
#include "tests/x11_desktop/child_process.h"

namespace ori::win32::x11 {
namespace {

using namespace std::chrono_literals;

constexpr Rect kDummy0{0, 0, 1920, 1080};
constexpr Rect kDummy1{1920, 0, 3200, 1024};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Another program's windows, made on a connection of the test's own (they carry no _NET_WM_PID
// unless asked, so the reader takes them for another program's).
class Client {
public:
    Client() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Client() { xcb_disconnect(c_); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }
    std::uint32_t window(const char* cls, Rect r, const char* type = nullptr, bool own_pid = false,
                         bool override_redirect = false) {
        std::uint32_t w = xcb_generate_id(c_);
        const std::uint32_t redirect = override_redirect ? 1 : 0;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, r.left, r.top, r.right - r.left, r.bottom - r.top, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &redirect);
        std::string wm_class = std::string("ori-test") + '\0' + cls + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.size(),
                            wm_class.data());
        // Position and size as given (USPosition | USSize), so the window manager keeps them.
        std::uint32_t hints[18] = {1 | 2, static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                                   static_cast<std::uint32_t>(r.right - r.left),
                                   static_cast<std::uint32_t>(r.bottom - r.top)};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        if (type) {
            xcb_atom_t t = atom(type);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
        }
        if (own_pid) {
            std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        xcb_map_window(c_, w);
        sync();
        return w;
    }
    void message(std::uint32_t w, const char* type, std::uint32_t a0, std::uint32_t a1 = 0) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = atom(type);
        e.data.data32[0] = a0;
        e.data.data32[1] = a1;
        e.data.data32[3] = 1;
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
        sync();
    }
    void fullscreen(std::uint32_t w) { message(w, "_NET_WM_STATE", 1, atom("_NET_WM_STATE_FULLSCREEN")); }
    void minimise(std::uint32_t w) { message(w, "WM_CHANGE_STATE", 3); }
    void restore(std::uint32_t w) {
        xcb_map_window(c_, w);
        sync();
    }
    void to_desktop(std::uint32_t w, std::uint32_t desktop) { message(w, "_NET_WM_DESKTOP", desktop); }
    void move(std::uint32_t w, Rect r) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                                        static_cast<std::uint32_t>(r.right - r.left),
                                        static_cast<std::uint32_t>(r.bottom - r.top)};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                        XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
    }
    void unmap(std::uint32_t w) {
        xcb_unmap_window(c_, w);
        sync();
    }
    void destroy(std::uint32_t w) {
        xcb_destroy_window(c_, w);
        sync();
    }
    // ICCCM WM_STATE as the window manager set it (3: iconic), or 0.
    std::uint32_t wm_state(std::uint32_t w) {
        xcb_atom_t state = atom("WM_STATE");
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state, state, 0, 2), nullptr);
        std::uint32_t value = 0;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    bool viewable(std::uint32_t w) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return shown;
    }
    bool has_property(std::uint32_t w, const char* name) {
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), XCB_ATOM_ANY, 0, 64), nullptr);
        bool has = reply && reply->type != XCB_NONE;
        std::free(reply);
        return has;
    }
    std::uint32_t parent(std::uint32_t w) {
        auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        std::uint32_t p = reply ? reply->parent : 0;
        std::free(reply);
        return p;
    }
    std::uint32_t root() const { return root_; }
    // A plain child window (mapped), as a window manager builds its frames.
    std::uint32_t child(std::uint32_t parent, Rect r) {
        std::uint32_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, r.left, r.top, r.right - r.left, r.bottom - r.top, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c_, w);
        sync();
        return w;
    }
    void set_windows(std::uint32_t w, const char* name, const std::vector<std::uint32_t>& values) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(values.size()), values.data());
        sync();
    }
    void delete_property(std::uint32_t w, const char* name) {
        xcb_delete_property(c_, w, atom(name));
        sync();
    }
    void reparent(std::uint32_t w, std::uint32_t parent) {
        xcb_reparent_window(c_, w, parent, 0, 0);
        sync();
    }

private:
    // Waits until the server has handled every request sent so far. Requests of different
    // connections have no order of their own: a reparent into another connection's new window
    // would otherwise fail when it overtakes that window's creation.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    std::uint32_t root_;
};

bool encloses(const Rect& outer, const Rect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

std::optional<ForeignWindow> find(const std::vector<ForeignWindow>& list, std::uint32_t xid) {
    for (const auto& w : list)
        if (w.xid == xid) return w;
    return std::nullopt;
}

bool installed(const std::string& program) {
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A window manager for the suites that want one: openbox unless told otherwise.
class WindowManager {
public:
    explicit WindowManager(const std::string& name = "openbox") {
        // Its settings go to a home of its own, not the user's.
        const char* base = std::getenv("XDG_CONFIG_HOME");
        const std::string home = std::string(base ? base : "/tmp") + "/wm-home-" + name;
        std::filesystem::create_directories(home);
        std::vector<std::string> args{name};
        if (name == "openbox") args.push_back("--sm-disable");
        if (name == "fluxbox") {
            // No background of its own: its setter would pop up a message window.
            const std::string overlay = home + "/overlay", init = home + "/init";
            std::ofstream(overlay) << "background: none\n";
            std::ofstream(init) << "session.styleOverlay: " << overlay << "\n";
            args.insert(args.end(), {"-rc", init});
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text{"HOME=" + home};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawnp(&pid_, name.c_str(), nullptr, nullptr, argv.data(), env.data());
        // Ready once it frames a new window (its check window comes a little earlier). The probe's
        // connection stays open: the server would give its window ids to the next connection, and
        // the window manager might take a new window for the probe it has not let go of yet.
        // ctwm gives no frame extents: a WM_STATE on the window it took into a frame tells as much.
        EXPECT_TRUE(eventually([&] {
            std::uint32_t w = probe_.window("OriProbe", {0, 0, 10, 10});
            bool framed = eventually([&] {
                return probe_.has_property(w, "_NET_FRAME_EXTENTS") ||
                       (probe_.has_property(w, "WM_STATE") && probe_.parent(w) != probe_.root());
            }, 2s);
            probe_.destroy(w);
            return framed;
        }));
    }
    ~WindowManager() { stop(SIGTERM); }
    // SIGKILL leaves the window manager's properties behind, as a crash would. One that does not
    // end on SIGTERM is killed: fluxbox's handler calls into Xlib, and a SIGTERM that arrives
    // while it waits for a reply of the server leaves it waiting on its own lock for good.
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    Client probe_;
};

class WithWindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = X11Windows::connect();
        ASSERT_TRUE(connected) << connected.error();
        reader = std::move(*connected);
    }
    void TearDown() override {
        for (auto w : made) client.destroy(w);
    }
    // A window, once the window manager has framed it.
    std::uint32_t managed(const char* cls, Rect r, const char* type = nullptr, bool own_pid = false) {
        std::uint32_t w = client.window(cls, r, type, own_pid);
        made.push_back(w);
        EXPECT_TRUE(eventually([&] { return client.has_property(w, "_NET_FRAME_EXTENTS") && client.parent(w) != client.root(); }))
            << cls;
        return w;
    }
    std::optional<ForeignWindow> read(std::uint32_t w) {
        auto list = reader->snapshot();
        if (!list) return std::nullopt;
        return find(*list, w);
    }

    WindowManager wm;
    Client client;
    std::unique_ptr<X11Windows> reader;
    std::vector<std::uint32_t> made;
};

TEST_F(WithWindowManager, OtherProgramsWindowsInStackingOrderWithFramesAndClass) {
    auto a = managed("OriTestA", {100, 100, 400, 300});
    auto b = managed("OriTestB", {150, 150, 450, 350});
    auto own = managed("OriOwn", {200, 200, 500, 400}, nullptr, true);
    ASSERT_TRUE(eventually([&] { return read(a) && read(b); }));
    auto list = *reader->snapshot();
    EXPECT_TRUE(reader->window_manager_seen());
    EXPECT_FALSE(find(list, own)) << "this process's own window is not another program's";
    auto pos = [&](std::uint32_t x) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].xid == x) return i;
        return list.size();
    };
    EXPECT_LT(pos(b), pos(a)) << "the later window is above, and listed first";
    ForeignWindow wa = *find(list, a);
    EXPECT_EQ(wa.class_name, "OriTestA");
    EXPECT_TRUE(wa.mapped);
    EXPECT_FALSE(wa.minimised || wa.other_workspace || wa.auxiliary);
    EXPECT_EQ(wa.client.right - wa.client.left, 300);
    EXPECT_EQ(wa.client.bottom - wa.client.top, 200);
    // The frame encloses the client with the decoration openbox draws (a title bar at least).
    EXPECT_LE(wa.frame.left, wa.client.left);
    EXPECT_LT(wa.frame.top, wa.client.top);
    EXPECT_GE(wa.frame.right, wa.client.right);
    EXPECT_GE(wa.frame.bottom, wa.client.bottom);
}

TEST_F(WithWindowManager, MinimisedOtherWorkspaceAndDockWindows) {
    auto desktop = X11Desktop::open({});
    ASSERT_TRUE(desktop) << desktop.error();
    X11Desktop& d = **desktop;
    auto a = managed("OriMinimised", {100, 100, 400, 300});
    auto b = managed("OriElsewhere", {500, 100, 800, 300});
    auto dock = client.window("OriDock", {0, 1000, 1920, 1080}, "_NET_WM_WINDOW_TYPE_DOCK");
    made.push_back(dock);
    const Hwnd ha = X11Desktop::foreign_handle(a), hb = X11Desktop::foreign_handle(b), hd = X11Desktop::foreign_handle(dock);
    auto enumerate = [&] { return d.enum_windows([](Hwnd) { return 1; }); };
    auto cloaked = [&](Hwnd h) {
        Dword value = 0;
        return succeeded(d.dwm_get_window_attribute(h, DWMWA_CLOAKED, &value, sizeof value)) ? value : 99u;
    };
    ASSERT_TRUE(eventually([&] { return enumerate() && d.is_window_visible(ha) && d.is_window_visible(hb) && d.is_window(hd); }));
    EXPECT_EQ(cloaked(hb), 0u);
    EXPECT_EQ(d.get_window_long_ptr(hd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
    EXPECT_EQ(d.get_window_long_ptr(ha, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);

    client.minimise(a);
    client.to_desktop(b, 1);
    EXPECT_TRUE(eventually([&] { return enumerate() && !d.is_window_visible(ha); }));
    EXPECT_TRUE(eventually([&] { return enumerate() && cloaked(hb) == 2u; }));
    EXPECT_TRUE(d.is_window_visible(hb)) << "a window on another workspace stays mapped; it is cloaked";

    client.restore(a);
    client.to_desktop(b, 0xFFFFFFFFu);  // on every workspace
    EXPECT_TRUE(eventually([&] { return enumerate() && d.is_window_visible(ha); }));
    EXPECT_TRUE(eventually([&] { return enumerate() && cloaked(hb) == 0u; }));

    // Their windows are looked at, never changed.
    EXPECT_EQ(d.show_window(ha, SW_HIDE), 0);
    EXPECT_EQ(d.get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(d.set_parent(ha, 0), 0u);
    EXPECT_EQ(d.set_window_pos(ha, 0, 0, 0, 10, 10, 0), 0);
}

// The full-screen watcher of an App on this X desktop with the two dummy monitors, pausing
// enabled and nothing paused yet.
struct FullscreenWatch {
    const std::vector<shell::Monitor> monitors{{"DUMMY0", 1920, 1080, 0, 0, 1.0}, {"DUMMY1", 1280, 1024, 1920, 0, 1.0}};
    Result<std::unique_ptr<X11Desktop>> desktop = X11Desktop::open(monitors);
    std::optional<shell::testing::HeadlessShell> sh;
    App app;

    FullscreenWatch() {
        if (!desktop) return;
        sh.emplace(desktop->get());
        sh->set_monitors(monitors);
        (*desktop)->set_monitor_source([this] { return std::optional(*sh->available_monitors()); });
        app.shell = &*sh;
        app.desktop = desktop->get();
        fullscreen_state().lock()->clear();
        fullscreen_pause_enabled = true;
    }
};

TEST_F(WithWindowManager, FullScreenWindowPausesOnlyTheMonitorItCovers) {
    FullscreenWatch watch;
    ASSERT_TRUE(watch.desktop) << watch.desktop.error();
    App& app = watch.app;
    auto paused = [&](const std::string& label) { return is_fullscreen_paused(label); };

    auto w = managed("OriPlayer", {2000, 100, 2600, 500});
    ASSERT_TRUE(fullscreen_tick(app));
    EXPECT_FALSE(paused("wallpaper-DUMMY0") || paused("wallpaper-DUMMY1"));

    client.fullscreen(w);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && paused("wallpaper-DUMMY1"); }));
    EXPECT_FALSE(paused("wallpaper-DUMMY0"));
    // The window manager may take the frame away a moment after the new geometry: the frame
    // then still encloses the monitor, and settles on it.
    Rect frame;
    EXPECT_TRUE(eventually([&] {
        return app.desktop->enum_windows([](Hwnd) { return 1; }) &&
               app.desktop->get_window_rect(X11Desktop::foreign_handle(w), &frame) && frame == kDummy1;
    })) << frame.left << "," << frame.top << "," << frame.right << "," << frame.bottom;

    client.minimise(w);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && !paused("wallpaper-DUMMY1"); }))
        << "a minimised full-screen window covers nothing";
    // Restored once the window manager is done minimising it, as from a task bar.
    EXPECT_TRUE(eventually([&] { return client.wm_state(w) == 3 && !client.viewable(w); }));
    client.restore(w);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && paused("wallpaper-DUMMY1"); })) << [&] {
        Rect now{};
        const bool known = app.desktop->enum_windows([](Hwnd) { return 1; }) &&
                           app.desktop->get_window_rect(X11Desktop::foreign_handle(w), &now);
        return fmt::format("restored: WM_STATE {}, viewable {}, frame {}", client.wm_state(w), client.viewable(w),
                           known ? fmt::format("{},{},{},{}", now.left, now.top, now.right, now.bottom) : "unknown");
    }();
    client.destroy(w);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && !paused("wallpaper-DUMMY1"); }));
    EXPECT_FALSE(paused("wallpaper-DUMMY0"));
}

TEST_F(WithWindowManager, ReadsTheServerAgainOnlyAfterAChange) {
    auto w = managed("OriStill", {100, 100, 400, 300});
    ASSERT_TRUE(eventually([&] { return read(w).has_value(); }));
    // Settled: the window manager's own follow-up changes have come in.
    ASSERT_TRUE(eventually([&] {
        (void)reader->snapshot();
        const auto before = reader->readings();
        std::this_thread::sleep_for(300ms);
        (void)reader->snapshot();
        return reader->readings() == before;
    }));
    auto fresh = X11Windows::connect();
    ASSERT_TRUE(fresh);
    X11Windows& r = **fresh;
    ASSERT_TRUE(r.snapshot());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.snapshot());
    EXPECT_EQ(r.readings(), 1u) << "a steady desktop costs no round trip";

    client.move(w, {700, 300, 1000, 500});
    EXPECT_TRUE(eventually([&] {
        auto list = r.snapshot();
        auto f = list ? find(*list, w) : std::nullopt;
        return f && f->frame.left == 700 && f->frame.top == 300;  // the frame goes where the client asked
    })) << "a move is seen at the next snapshot";

    const auto before = r.readings();
    for (unsigned i = 0; i <= X11Windows::kMaxReuse; ++i) ASSERT_TRUE(r.snapshot());
    EXPECT_GE(r.readings(), before + 1) << "read afresh at least every " << X11Windows::kMaxReuse << " answers";
}

// Full-screen games and screen lockers bypass the window manager with override-redirect windows:
// they count like any other top-level window, above everything the window manager stacks, with
// openbox, with IceWM and fluxbox (whose own frames are override-redirect windows), with ctwm (its
// workspace and icon managers are windows of its own) and without a window manager. A window
// manager's frame around this program's own window of a monitor's size covers nothing; a locker
// over both monitors covers both.
class OverrideRedirect : public ::testing::TestWithParam<std::string> {};

TEST_P(OverrideRedirect, MappedOnesCountAboveManagedWindowsAndPauseTheMonitorTheyCover) {
    const std::string wm_name = GetParam();
    if (!wm_name.empty() && !installed(wm_name)) GTEST_SKIP() << wm_name << " is not installed";
    std::optional<WindowManager> wm;
    if (!wm_name.empty()) wm.emplace(wm_name);
    FullscreenWatch watch;
    ASSERT_TRUE(watch.desktop) << watch.desktop.error();
    App& app = watch.app;
    auto reader = X11Windows::connect();
    ASSERT_TRUE(reader);
    auto listing = [&] {
        auto list = (*reader)->snapshot();
        return list ? *list : std::vector<ForeignWindow>{};
    };
    auto position = [](const std::vector<ForeignWindow>& list, std::uint32_t xid) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].xid == xid) return i;
        return list.size();
    };

    Client client;
    std::vector<std::uint32_t> made;
    auto locker = client.window("OriLocker", kDummy1, nullptr, false, true);
    made.push_back(locker);
    auto own_popup = client.window("OriOwnPopup", kDummy0, nullptr, true, true);
    made.push_back(own_popup);
    // As the program's wallpaper windows are: managed, of the monitor's size.
    auto own_wallpaper = client.window("OriOwnWallpaper", kDummy0, "_NET_WM_WINDOW_TYPE_DESKTOP", true);
    made.push_back(own_wallpaper);
    if (wm) {
        ASSERT_TRUE(eventually([&] { return client.parent(own_wallpaper) != client.root(); }));
    }
    // A managed window mapped later: a window manager raises it above everything it stacks.
    auto managed = client.window("OriManaged", {100, 100, 400, 300});
    made.push_back(managed);
    if (wm) {
        ASSERT_TRUE(eventually([&] { return client.parent(managed) != client.root(); }));
    }
    std::vector<ForeignWindow> list;
    ASSERT_TRUE(eventually([&] {
        list = listing();
        return find(list, locker) && find(list, managed);
    }));
    EXPECT_EQ((*reader)->window_manager_seen(), wm.has_value());
    if (wm) {
        EXPECT_LT(position(list, locker), position(list, managed)) << "above the managed windows";
    }
    EXPECT_FALSE(find(list, own_popup)) << "this process's own popup is not another program's";
    ForeignWindow w = *find(list, locker);
    EXPECT_EQ(w.frame, kDummy1);
    EXPECT_EQ(w.class_name, "OriLocker");
    EXPECT_TRUE(w.mapped && !w.minimised && !w.other_workspace && !w.auxiliary);

    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && is_fullscreen_paused("wallpaper-DUMMY1"); }));
    EXPECT_FALSE(is_fullscreen_paused("wallpaper-DUMMY0")) << "the own popup and the own window's frame cover nothing";
    for (const auto& f : list) EXPECT_FALSE(encloses(f.frame, kDummy0)) << "0x" << std::hex << f.xid << " " << f.class_name;


    client.unmap(locker);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && !is_fullscreen_paused("wallpaper-DUMMY1"); }))
        << "an unmapped override-redirect window covers nothing";
    client.restore(locker);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && is_fullscreen_paused("wallpaper-DUMMY1"); }));
    for (auto m : made) client.destroy(m);
    EXPECT_TRUE(eventually([&] { return fullscreen_tick(app) && !is_fullscreen_paused("wallpaper-DUMMY1"); }));

    auto spanning = client.window("OriSpanningLocker", {0, 0, 3200, 1080}, nullptr, false, true);
    EXPECT_TRUE(eventually([&] {
        return fullscreen_tick(app) && is_fullscreen_paused("wallpaper-DUMMY0") && is_fullscreen_paused("wallpaper-DUMMY1");
    })) << "a window over both monitors covers both";
    client.destroy(spanning);
    EXPECT_TRUE(eventually([&] {
        return fullscreen_tick(app) && !is_fullscreen_paused("wallpaper-DUMMY0") && !is_fullscreen_paused("wallpaper-DUMMY1");
    }));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverrideRedirect, ::testing::Values("openbox", "icewm", "fluxbox", "ctwm", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("none") : info.param; });

// Without a window manager, or with one that died and left its lists behind: the root window's
// children in stacking order.
TEST(WithoutWindowManager, RootChildrenAndAStaleClientList) {
    Client client;
    std::uint32_t a = 0;
    {
        WindowManager wm;
        a = client.window("OriOrphan", {100, 100, 400, 300});
        ASSERT_TRUE(eventually([&] { return client.has_property(a, "_NET_FRAME_EXTENTS"); }));
        client.minimise(a);
        ASSERT_TRUE(eventually([&] { return client.has_property(a, "WM_STATE"); }));
        wm.stop(SIGKILL);
    }
    // The server hands the window back to the root and maps it again.
    ASSERT_TRUE(eventually([&] { return client.parent(a) == client.root(); }));
    ASSERT_TRUE(client.has_property(client.root(), "_NET_CLIENT_LIST_STACKING")) << "the list is stale";
    auto reader = X11Windows::connect();
    ASSERT_TRUE(reader);
    std::optional<ForeignWindow> w;
    ASSERT_TRUE(eventually([&] {
        auto list = (*reader)->snapshot();
        w = list ? find(*list, a) : std::nullopt;
        return w && w->mapped;
    }));
    EXPECT_FALSE((*reader)->window_manager_seen());
    EXPECT_FALSE(w->minimised) << "a dead window manager's minimised state no longer holds";
    EXPECT_EQ(w->frame, w->client) << "no frame without a window manager";
    EXPECT_EQ(w->class_name, "OriOrphan");
    client.destroy(a);
}

// A window manager's windows, as the reader tells them from other programs' override-redirect
// windows: its own (made on the connection of its check window), also before it manages any
// client, and frames made on another of its connections that hold a managed client (the client
// is listed instead). Here a stand-in window manager of three connections sets up the windows
// and properties a real one would.
TEST(WithoutWindowManager, AWindowManagersOwnWindowsAndFramesAreNotOtherPrograms) {
    Client wm, frames, app, locker_client;
    const std::uint32_t root = wm.root();
    const std::uint32_t check = wm.window("OriWm", {0, 0, 1, 1});
    wm.set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
    wm.set_windows(root, "_NET_SUPPORTING_WM_CHECK", {check});
    wm.set_windows(root, "_NET_CLIENT_LIST_STACKING", {});
    const std::uint32_t wm_own = wm.window("OriWmOwn", kDummy1, nullptr, false, true);
    auto reader = X11Windows::connect();
    ASSERT_TRUE(reader);
    auto listing = [&] {
        auto list = (*reader)->snapshot();
        return list ? *list : std::vector<ForeignWindow>{};
    };
    std::vector<ForeignWindow> list;
    ASSERT_TRUE(eventually([&] { return (list = listing(), (*reader)->window_manager_seen()); }))
        << "a window manager with no client yet still manages the screen";
    EXPECT_FALSE(find(list, wm_own)) << "the window manager's own window of a monitor's size";
    EXPECT_FALSE(find(list, check));

    // A frame of two levels made by another connection, holding a client of a third.
    const std::uint32_t frame = frames.window("OriFrame", kDummy0, nullptr, false, true);
    const std::uint32_t inner = frames.child(frame, {0, 0, 1920, 1080});
    const std::uint32_t client = app.window("OriClient", {0, 0, 1920, 1080});
    app.reparent(client, inner);
    wm.set_windows(root, "_NET_CLIENT_LIST_STACKING", {client});
    const std::uint32_t locker = locker_client.window("OriLocker", kDummy1, nullptr, false, true);
    ASSERT_TRUE(eventually([&] {
        list = listing();
        return find(list, client) && find(list, locker) && app.parent(client) == inner;
    }));
    EXPECT_FALSE(find(list, frame)) << "a frame that holds a managed client";
    EXPECT_FALSE(find(list, wm_own));
    EXPECT_EQ(find(list, client)->frame, kDummy0) << "the client is judged in its frame's place";
    EXPECT_EQ(find(list, locker)->frame, kDummy1) << "another program's override-redirect window counts";

    wm.delete_property(root, "_NET_SUPPORTING_WM_CHECK");
    wm.delete_property(root, "_NET_CLIENT_LIST_STACKING");
}

TEST(LiveMonitors, MonitorQueriesAndTheLayerFollowTheSource) {
    std::vector<shell::Monitor> current{{"DUMMY0", 1920, 1080, 0, 0, 1.0}};
    auto desktop = X11Desktop::open(current);
    ASSERT_TRUE(desktop) << desktop.error();
    X11Desktop& d = **desktop;
    std::mutex mutex;
    d.set_monitor_source([&] {
        std::lock_guard lock(mutex);
        return std::optional(current);
    });
    auto rect_at = [&](Point p) {
        MonitorInfo info;
        return d.get_monitor_info(d.monitor_from_point(p, MONITOR_DEFAULTTONEAREST), &info) ? info.rcMonitor : Rect{};
    };
    EXPECT_EQ(rect_at({2560, 512}), kDummy0) << "nearest of one monitor";
    {
        std::lock_guard lock(mutex);
        current.push_back({"DUMMY1", 1280, 1024, 1920, 0, 1.0});
    }
    EXPECT_EQ(rect_at({2560, 512}), kDummy1);
    EXPECT_EQ(rect_at({960, 540}), kDummy0);
    Rect layer;
    Hwnd progman = d.find_window(std::u16string(u"Progman"), std::nullopt);
    ASSERT_NE(progman, 0u);
    ASSERT_TRUE(d.get_window_rect(progman, &layer));
    EXPECT_EQ(layer, (Rect{0, 0, 3200, 1080})) << "the desktop spans the monitors as they are now";
}

// ---- the user's presence, from stand-in services on the private buses ----

class Presence : public ::testing::Test {
protected:
    static std::unique_ptr<testing_child::ChildProcess> services(std::vector<std::string> args) {
        const char* path = std::getenv("X11_TEST_SERVICES");
        args.insert(args.begin(), path ? path : "session_services");
        auto child = std::make_unique<testing_child::ChildProcess>(args);
        EXPECT_TRUE(child->wait_line("ready", 30s));
        return child;
    }
    static void say(testing_child::ChildProcess& c, const std::string& command) {
        c.write_line(command);
        EXPECT_TRUE(c.wait_line("done " + command, 30s));
    }
};

TEST_F(Presence, FollowsTheScreenSaverAndTheLoginSession) {
    auto fake = services({"--saver", "--logind"});
    SessionPresence presence;
    struct Step {
        const char* command;
        bool away;
    };
    for (const Step& step : {Step{"saver on", true}, Step{"saver off", false}, Step{"locked on", true},
                             Step{"locked off", false}, Step{"active off", true}, Step{"active on", false}}) {
        say(*fake, step.command);
        EXPECT_TRUE(eventually([&] { return presence.away() == step.away; })) << step.command;
    }
}

TEST_F(Presence, StateFromBeforeTheStartAndServicesThatLeave) {
    auto fake = services({"--saver", "--logind"});
    say(*fake, "locked on");
    {
        SessionPresence presence;
        EXPECT_TRUE(eventually([&] { return presence.away(); })) << "read when it starts";
    }
    say(*fake, "locked off");
    say(*fake, "saver on");
    SessionPresence presence;
    ASSERT_TRUE(eventually([&] { return presence.away(); }));
    fake.reset();  // the services end: nobody reports the user away any more
    EXPECT_TRUE(eventually([&] { return !presence.away(); }));
}

TEST_F(Presence, NotificationStateOfTheDesktop) {
    auto fake = services({"--saver"});
    auto desktop = X11Desktop::open({});
    ASSERT_TRUE(desktop);
    auto state = [&] {
        int s = 0;
        return succeeded((*desktop)->sh_query_user_notification_state(&s)) ? s : -1;
    };
    EXPECT_TRUE(eventually([&] { return state() == QUNS_ACCEPTS_NOTIFICATIONS; }));
    say(*fake, "saver on");
    EXPECT_TRUE(eventually([&] { return state() == QUNS_NOT_PRESENT; }));
    say(*fake, "saver off");
    EXPECT_TRUE(eventually([&] { return state() == QUNS_ACCEPTS_NOTIFICATIONS; }));
}

}  // namespace
}  // namespace ori::win32::x11
