// The desktop model's window tree: the program's algorithms read it through the Windows-shaped
// calls, so the calls must answer what Windows answers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/win32/simulated/desktop.h"

namespace ori::win32::sim {
namespace {

// Sets only the class name and rect, so every other field keeps its WindowOptions default.
WindowOptions top_level(const char16_t* cls, Rect rect) {
    WindowOptions o;
    o.class_name = cls;
    o.rect = rect;
    return o;
}

// Each new window goes on top, so enumeration visits the windows in reverse creation order.
TEST(DesktopModel, EnumWindowsAndFindWindowFollowZOrderTopmostFirst) {
    SimulatedDesktop d;
    Hwnd bottom = d.create_window(top_level(u"Bottom", {0, 0, 10, 10}));
    Hwnd middle = d.create_window(top_level(u"Same", {0, 0, 10, 10}));
    Hwnd topmost = d.create_window(top_level(u"Same", {0, 0, 10, 10}));

    std::vector<Hwnd> seen;
    EXPECT_TRUE(d.enum_windows([&](Hwnd h) {
        seen.push_back(h);
        return 1;
    }));
    EXPECT_EQ(seen, (std::vector<Hwnd>{topmost, middle, bottom}));

    // Class names match regardless of case; child_after continues the walk.
    EXPECT_EQ(d.find_window(std::u16string(u"same"), std::nullopt), topmost);
    EXPECT_EQ(d.find_window_ex(0, topmost, std::u16string(u"Same"), std::nullopt), middle);
    EXPECT_EQ(d.find_window_ex(0, middle, std::u16string(u"Same"), std::nullopt), 0u);

    // A callback answering FALSE stops the walk, and EnumWindows reports it.
    seen.clear();
    EXPECT_FALSE(d.enum_windows([&](Hwnd h) {
        seen.push_back(h);
        return 0;
    }));
    EXPECT_EQ(seen.size(), 1u);

    // After two callbacks have run, the walk fails: enum_windows returns false and the given error
    // becomes the last error.
    d.fail_enum_windows_after(2, ERROR_ACCESS_DENIED);
    seen.clear();
    EXPECT_FALSE(d.enum_windows([&](Hwnd h) {
        seen.push_back(h);
        return 1;
    }));
    EXPECT_EQ(seen, (std::vector<Hwnd>{topmost, middle}));
    EXPECT_EQ(d.get_last_error(), ERROR_ACCESS_DENIED);
}

// A child's rect is relative to its parent's client origin. The parent at (100, 50) with insets
// left 8 and top 31 has its origin at (108, 81), so child (10, 20)-(110, 120) lands at (118,
// 101)-(218, 201). The client size is 400 − 16 = 384 wide and 400 − 39 = 361 high.
TEST(DesktopModel, ChildrenLiveInTheirParentsClientCoordinates) {
    SimulatedDesktop d;
    WindowOptions parent = top_level(u"Parent", {100, 50, 500, 450});
    parent.client_inset = {8, 31, 8, 8};
    Hwnd p = d.create_window(parent);
    WindowOptions child;
    child.class_name = u"Child";
    child.parent = p;
    child.style = WS_CHILD;
    child.rect = {10, 20, 110, 120};
    Hwnd c = d.create_window(child);

    Rect r{};
    ASSERT_TRUE(d.get_window_rect(c, &r));
    EXPECT_EQ(r, (Rect{118, 101, 218, 201}));
    ASSERT_TRUE(d.get_client_rect(p, &r));
    EXPECT_EQ(r, (Rect{0, 0, 384, 361}));
    Point origin{};
    ASSERT_TRUE(d.client_to_screen(p, &origin));
    EXPECT_EQ(origin, (Point{108, 81}));

    // Moving the parent carries the child along.
    ASSERT_TRUE(d.set_window_pos(p, kHwndTop, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    ASSERT_TRUE(d.get_window_rect(c, &r));
    // With the parent at (0, 0), the client origin becomes (8, 31), and the child follows to (18,
    // 51).
    EXPECT_EQ(r, (Rect{18, 51, 118, 151}));

    EXPECT_EQ(d.get_window(p, GW_CHILD), c);
    EXPECT_EQ(d.get_window(c, GW_HWNDNEXT), 0u);
    EXPECT_EQ(d.get_parent(c), p);
    EXPECT_EQ(d.get_parent(p), 0u);
}

// show_window answers the previous visibility: hiding a shown parent answers true, and showing a
// hidden one answers false.
TEST(DesktopModel, VisibilityNeedsEveryAncestorVisible) {
    SimulatedDesktop d;
    Hwnd p = d.create_window(top_level(u"Parent", {0, 0, 100, 100}));
    WindowOptions child;
    child.class_name = u"Child";
    child.parent = p;
    child.style = WS_CHILD;
    Hwnd c = d.create_window(child);
    EXPECT_TRUE(d.is_window_visible(c));
    EXPECT_TRUE(d.show_window(p, SW_HIDE));  // answers the previous visibility
    EXPECT_FALSE(d.is_window_visible(c));
    EXPECT_FALSE(d.show_window(p, SW_SHOW));
    EXPECT_TRUE(d.is_window_visible(c));
    // The child was created without WS_VISIBLE in its options, yet its style carries the bit, and
    // the bit stays set while a hidden parent hides it.
    EXPECT_EQ(d.get_window_long_ptr(c, GWL_STYLE) & WS_VISIBLE, WS_VISIBLE);
}

// set_parent on a top-level window answers kDesktopWindow rather than 0. The window keeps its
// coordinates relative to the new parent: host x −1920 plus 10 gives −1910. It also becomes the
// host's first child.
TEST(DesktopModel, SetParentAnswersThePreviousParentAndKeepsRelativeCoordinates) {
    SimulatedDesktop d;
    Hwnd host = d.create_window(top_level(u"Host", {-1920, 0, 1920, 1080}));
    Hwnd w = d.create_window(top_level(u"Win", {10, 10, 110, 110}));

    EXPECT_EQ(d.set_parent(w, host), kDesktopWindow);
    d.set_window_long_ptr(w, GWL_STYLE, WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(d.get_parent(w), host);
    Rect r{};
    ASSERT_TRUE(d.get_window_rect(w, &r));
    EXPECT_EQ(r, (Rect{-1910, 10, -1810, 110}));
    EXPECT_EQ(d.children(host).front(), w);

    EXPECT_EQ(d.set_parent(w, 0), host);
    EXPECT_EQ(d.get_parent(w), 0u);

    // A window cannot become a child of its own descendant.
    d.set_parent(host, 0);
    EXPECT_EQ(d.set_parent(w, host), kDesktopWindow);
    d.set_last_error(0);
    // w is now host's child, so making host a child of w would form a cycle. The call answers 0
    // with ERROR_INVALID_PARAMETER, and an unknown handle answers 0 with
    // ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(d.set_parent(host, w), 0u);
    EXPECT_EQ(d.get_last_error(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.set_parent(0x999999, host), 0u);
    EXPECT_EQ(d.get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

// Under an injected fault, set_parent answers null and replaces the last error 12345 with the
// fault's code, even when that code is 0. The reparented flag decides whether the move still
// happened.
TEST(DesktopModel, SetParentFaults) {
    struct Case {
        const char* name;
        SetParentFault fault;
        bool reparented;
    } cases[] = {
        {"null, code 0, re-parented", {0, true}, true},
        {"null, code 0, not re-parented", {0, false}, false},
        {"null, access denied", {ERROR_ACCESS_DENIED, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDesktop d;
        Hwnd host = d.create_window(top_level(u"Host", {0, 0, 100, 100}));
        Hwnd w = d.create_window(top_level(u"Win", {0, 0, 10, 10}));
        d.set_window_long_ptr(w, GWL_STYLE, WS_CHILD);
        d.fail_set_parent(c.fault);
        d.set_last_error(12345);
        EXPECT_EQ(d.set_parent(w, host), 0u);
        EXPECT_EQ(d.get_last_error(), c.fault.last_error);
        EXPECT_EQ(d.get_parent(w), c.reparented ? host : 0u);
        // Detaching is never refused.
        d.set_parent(w, 0);
        EXPECT_EQ(d.get_parent(w), 0u);
    }
}

// Last error and DPI context are kept per thread. A new thread starts with error 0 and the
// per-monitor-v2 context, whatever the main thread set.
TEST(DesktopModel, LastErrorAndDpiContextBelongToTheCallingThread) {
    SimulatedDesktop d;
    d.set_last_error(ERROR_TIMEOUT);
    EXPECT_EQ(d.set_thread_dpi_awareness_context(DPI_AWARENESS_CONTEXT_UNAWARE), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    Dword other_error = 99;
    DpiContext other_previous = 0;
    std::thread([&] {
        other_error = d.get_last_error();
        other_previous = d.set_thread_dpi_awareness_context(DPI_AWARENESS_CONTEXT_UNAWARE);
    }).join();
    EXPECT_EQ(other_error, 0u);
    EXPECT_EQ(other_previous, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    EXPECT_EQ(d.get_last_error(), ERROR_TIMEOUT);
    EXPECT_EQ(d.set_thread_dpi_awareness_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2), DPI_AWARENESS_CONTEXT_UNAWARE);
    // An unknown context value is refused with 0 and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(d.set_thread_dpi_awareness_context(7), 0);
    EXPECT_EQ(d.get_last_error(), ERROR_INVALID_PARAMETER);
}

// A point inside a monitor picks it, and an off-screen point picks the nearest monitor. For
// example, (−3000, 2000) is nearest the left monitor and (5000, 100) the primary.
// MONITOR_DEFAULTTONULL answers 0 for an off-screen point.
TEST(DesktopModel, MonitorsNearestPointInfoAndFaults) {
    SimulatedDesktop d;
    Hmonitor left = d.add_monitor({{-1920, 0, 0, 1080}, std::nullopt, false, 96, "\\\\.\\DISPLAY2"});
    Hmonitor primary = d.add_monitor({{0, 0, 2560, 1440}, Rect{0, 0, 2560, 1400}, true, 144, "\\\\.\\DISPLAY1"});

    EXPECT_EQ(d.monitor_from_point({-5, 500}, MONITOR_DEFAULTTONEAREST), left);
    EXPECT_EQ(d.monitor_from_point({0, 0}, MONITOR_DEFAULTTONEAREST), primary);
    EXPECT_EQ(d.monitor_from_point({5000, 100}, MONITOR_DEFAULTTONEAREST), primary);
    EXPECT_EQ(d.monitor_from_point({-3000, 2000}, MONITOR_DEFAULTTONEAREST), left);
    EXPECT_EQ(d.monitor_from_point({5000, 100}, MONITOR_DEFAULTTONULL), 0u);

    MonitorInfo info;
    ASSERT_TRUE(d.get_monitor_info(primary, &info));
    EXPECT_EQ(info.rcMonitor, (Rect{0, 0, 2560, 1440}));
    EXPECT_EQ(info.rcWork, (Rect{0, 0, 2560, 1400}));
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);

    // cbSize 16 is too small for the structure, so the call fails. fail_get_monitor_info affects
    // only the monitor it names.
    MonitorInfo small;
    small.cbSize = 16;
    EXPECT_FALSE(d.get_monitor_info(primary, &small));
    d.fail_get_monitor_info(left);
    EXPECT_FALSE(d.get_monitor_info(left, &info));
    EXPECT_TRUE(d.get_monitor_info(primary, &info));
}

// fail_call makes one call on one window answer the given code. Here it replaces the cloaked value
// with E_FAIL, and later a class-name failure answers 0.
TEST(DesktopModel, CloakingNotificationStateAndClassNames) {
    SimulatedDesktop d;
    Hwnd w = d.add_application_window(u"A.Very.Long.Window.Class.Name.That.Keeps.Going.Past.Sixty.Four.Units.X",
                                      {0, 0, 10, 10}, WS_EX_TOOLWINDOW, true, DWM_CLOAKED_SHELL);
    Dword cloaked = 0;
    EXPECT_EQ(d.dwm_get_window_attribute(w, DWMWA_CLOAKED, &cloaked, sizeof cloaked), S_OK);
    EXPECT_EQ(cloaked, DWM_CLOAKED_SHELL);
    d.fail_call(FailingCall::DwmGetWindowAttribute, w, static_cast<Dword>(E_FAIL));
    EXPECT_EQ(d.dwm_get_window_attribute(w, DWMWA_CLOAKED, &cloaked, sizeof cloaked), E_FAIL);
    EXPECT_EQ(d.get_window_long_ptr(w, GWL_EXSTYLE), WS_EX_TOOLWINDOW);

    char16_t buffer[64];
    // A class name longer than the buffer is cut to 63 units plus a NUL, and the call answers 63.
    EXPECT_EQ(d.get_class_name(w, buffer, 64), 63);
    EXPECT_EQ(buffer[63], u'\0');
    d.fail_call(FailingCall::GetClassName, w, ERROR_ACCESS_DENIED);
    EXPECT_EQ(d.get_class_name(w, buffer, 64), 0);

    // The notification state is QUNS_ACCEPTS_NOTIFICATIONS by default and QUNS_NOT_PRESENT while
    // the workstation is locked. An injected failure answers its HRESULT.
    int state = 0;
    EXPECT_EQ(d.sh_query_user_notification_state(&state), S_OK);
    EXPECT_EQ(state, QUNS_ACCEPTS_NOTIFICATIONS);
    d.lock_workstation(true);
    EXPECT_EQ(d.sh_query_user_notification_state(&state), S_OK);
    EXPECT_EQ(state, QUNS_NOT_PRESENT);
    d.fail_notification_state(E_FAIL);
    EXPECT_EQ(d.sh_query_user_notification_state(&state), E_FAIL);
}

// The region keeps the coordinates it was created with. After set_window_rgn the handle belongs to
// the window, so giving it to another window fails. Passing 0 removes the region.
TEST(DesktopModel, RegionsBelongToTheWindowOnceSet) {
    SimulatedDesktop d;
    Hwnd w = d.create_window(top_level(u"Win", {0, 0, 100, 100}));
    Hrgn region = d.create_rect_rgn(8, 31, 108, 131);
    EXPECT_TRUE(d.set_window_rgn(w, region, 1));
    EXPECT_EQ(d.window_info(w)->region, (Rect{8, 31, 108, 131}));
    // The handle now belongs to the system and cannot be given to another window.
    Hwnd other = d.create_window(top_level(u"Other", {0, 0, 100, 100}));
    EXPECT_FALSE(d.set_window_rgn(other, region, 1));
    EXPECT_TRUE(d.set_window_rgn(w, 0, 0));
    EXPECT_FALSE(d.window_info(w)->region.has_value());
}

// A sink like the shell's: it records what it is told and may call back into the model.
class RecordingSink : public shell::NativeWindowSink {
public:
    explicit RecordingSink(SimulatedDesktop* desktop = nullptr) : desktop_(desktop) {}
    // The mutex guards the states because the concurrent test notifies from several threads. The
    // call back into the model checks that the model can be re-entered from inside a notification.
    void apply_native_state(const Rect& rect, bool visible, bool in_layer) override {
        std::lock_guard lock(mutex);
        states.push_back({rect, visible, in_layer});
        if (desktop_) desktop_->is_window_visible(handle);  // a call back must not deadlock
    }
    std::mutex mutex;
    std::vector<NativeState> states;
    // Set after register_window returns, because the handle is unknown when the sink is built.
    Hwnd handle = 0;

private:
    SimulatedDesktop* desktop_;
};

// Registration alone sends nothing. After joining the layer and being shown at 1920 × 1080, the
// sink's last state equals the model's native_state.
TEST(DesktopModel, ShellWindowsHearOfEveryChangeTheModelMakes) {
    SimulatedDesktop d;
    d.add_monitor({{0, 0, 1920, 1080}, std::nullopt, true, 96, ""});
    auto explorer = d.add_explorer();
    RecordingSink sink(&d);
    Hwnd w = d.register_window("wallpaper-0", {0, 0, 800, 600}, {}, false, &sink);
    sink.handle = w;
    EXPECT_TRUE(sink.states.empty());

    d.set_window_long_ptr(w, GWL_STYLE, WS_CHILD);
    d.set_parent(w, explorer.layer);
    d.set_window_pos(w, kHwndTop, 0, 0, 1920, 1080, SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    ASSERT_FALSE(sink.states.empty());
    EXPECT_EQ(sink.states.back(), (NativeState{{0, 0, 1920, 1080}, true, true}));
    EXPECT_EQ(d.native_state(w), sink.states.back());

    // Moving the layer moves the child; the sink hears of it.
    Rect desk{-100, 0, 1820, 1080};
    // The child sits at (0, 0) in the layer, so moving Progman to x −100 puts the child at −100 to
    // 1820.
    d.move_window(explorer.progman, desk);
    EXPECT_EQ(sink.states.back().screen_rect, (Rect{-100, 0, 1820, 1080}));

    d.show_window(w, SW_HIDE);
    // set_parent keeps relative coordinates, so leaving the layer returns the rect to (0,
    // 0)-(1920, 1080), now hidden and outside the layer.
    d.set_parent(w, 0);
    EXPECT_EQ(sink.states.back(), (NativeState{{0, 0, 1920, 1080}, false, false}));

    // A change reported by the shell is not echoed back.
    auto before = sink.states.size();
    // update_window applies a change reported by the shell without sending it back through the
    // sink.
    d.update_window(w, {5, 5, 805, 605}, true);
    EXPECT_EQ(sink.states.size(), before);
    EXPECT_EQ(d.window_info(w)->screen_rect, (Rect{5, 5, 805, 605}));

    d.unregister_window(w);
    EXPECT_FALSE(d.is_window(w));
}

// register_window takes the calling thread's DPI context. The aware window reports the monitor's
// 144, and the one registered after switching to unaware reports 96.
TEST(DesktopModel, ShellWindowsTakeTheDpiOfTheirCreatingThreadsContext) {
    SimulatedDesktop d;
    d.add_monitor({{0, 0, 2880, 1620}, std::nullopt, true, 144, ""});
    RecordingSink aware_sink, unaware_sink;
    Hwnd aware = d.register_window("wallpaper-a", {0, 0, 100, 100}, {}, false, &aware_sink);
    d.set_thread_dpi_awareness_context(DPI_AWARENESS_CONTEXT_UNAWARE);
    Hwnd unaware = d.register_window("wallpaper-b", {0, 0, 100, 100}, {}, false, &unaware_sink);
    EXPECT_EQ(d.get_dpi_for_window(aware), 144u);
    EXPECT_EQ(d.get_dpi_for_window(unaware), 96u);
    EXPECT_EQ(d.window_info(unaware)->created_with_context, DPI_AWARENESS_CONTEXT_UNAWARE);

    // A fault for DPI-aware windows only refuses the aware one.
    Hwnd host = d.create_window(top_level(u"WorkerW", {0, 0, 100, 100}));
    // With only_dpi_aware_windows set, the aware window is refused with 0 while the unaware one
    // moves and answers kDesktopWindow.
    SetParentFault fault;
    fault.only_dpi_aware_windows = true;
    d.fail_set_parent(fault);
    EXPECT_EQ(d.set_parent(aware, host), 0u);
    EXPECT_EQ(d.set_parent(unaware, host), kDesktopWindow);

    // The web view's host windows sit inside each shell window.
    Hwnd child = d.get_window(aware, GW_CHILD);
    ASSERT_NE(child, 0u);
    EXPECT_NE(d.get_window(child, GW_CHILD), 0u);
}

// Four threads each move and reparent their own window 200 times. Afterwards each sink's last
// state must equal the model's final state, and each sink is read under its mutex.
TEST(DesktopModel, ConcurrentCallersAndSinksDoNotDeadlock) {
    SimulatedDesktop d;
    d.add_monitor({{0, 0, 1920, 1080}, std::nullopt, true, 96, ""});
    auto explorer = d.add_explorer();
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<Hwnd> windows;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_unique<RecordingSink>(&d));
        windows.push_back(d.register_window("w" + std::to_string(i), {0, 0, 10, 10}, {}, true, sinks.back().get()));
        sinks.back()->handle = windows.back();
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                // Odd n joins the layer and even n leaves it, so the last pass, n = 199, ends
                // inside the layer.
                d.set_parent(windows[i], n % 2 ? explorer.layer : 0);
                d.set_window_pos(windows[i], kHwndTop, n, n, 10, 10, SWP_NOZORDER);
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        std::lock_guard lock(sinks[i]->mutex);
        ASSERT_FALSE(sinks[i]->states.empty());
        EXPECT_EQ(sinks[i]->states.back(), *d.native_state(windows[i]));
    }
}

}  // namespace
}  // namespace ori::win32::sim
