// The full-screen watcher's tick against the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/shell/testing/headless_shell.h"
#include "tests/support/lines.h"
#include "platform/win32/simulated/desktop.h"
#include "src/fullscreen/fullscreen.h"
#include "src/fullscreen/fullscreen_state.h"
#include "src/settings/settings.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using win32::Hwnd;
using win32::Rect;
using win32::sim::SimulatedDesktop;

using ori::testing::lines_of;

// A clock that moves only when sleep_for is called, so the watcher never waits in real time; each
// sleep is also recorded in milliseconds so a test can check the pacing.
class RecordingClock final : public Clock {
public:
    time_point now() override { return now_; }
    void sleep_for(duration d) override {
        now_ += d;
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    // Sleep lengths in call order; two watcher rounds give 2000ms, 2000ms.
    std::vector<std::chrono::milliseconds> sleeps;

private:
    time_point now_{};
};

// Rects are left, top, right, bottom: kLeft is the 1920x1080 monitor at the origin, and kRight is
// the 2560x1440 monitor placed at x 1920, so its right edge is 1920 + 2560 = 4480.
constexpr Rect kLeft{0, 0, 1920, 1080};
constexpr Rect kRight{1920, 0, 4480, 1440};

class FullscreenTest : public ::testing::Test {
protected:
    // The shell is built with the desktop's address; desktop is declared before shell, so it
    // exists first.
    FullscreenTest() : shell(&desktop) {}

    // The paused map and the enable flag are process-wide, so each test starts by emptying the map
    // and switching the feature on.
    void SetUp() override {
        reset_state();
        fullscreen_pause_enabled.store(true);
        // Shell and desktop get the same two monitors so that the labels built from the shell's
        // names (device "\\.\DISPLAY1" becomes label "wallpaper-DISPLAY1") match the rectangles
        // the desktop reports.
        set_monitors({shell::Monitor{"\\\\.\\DISPLAY1", 1920, 1080, 0, 0, 1.0},
                      shell::Monitor{"\\\\.\\DISPLAY2", 2560, 1440, 1920, 0, 1.0}});
        // Explorer's own windows span the whole desktop and must never count.
        desktop.add_explorer();
    }
    // Leaves the globals empty, unpoisoned and switched on for whatever runs next.
    void TearDown() override {
        reset_state();
        fullscreen_pause_enabled.store(true);
    }

    // Poison is cleared after the map is cleared, so a test that poisoned the lock still leaves a
    // usable state behind.
    static void reset_state() {
        fullscreen_state().lock()->clear();
        fullscreen_state().clear_poison();
    }

    void set_monitors(const std::vector<shell::Monitor>& monitors) {
        shell.set_monitors(monitors);
        desktop.set_monitors(monitors);
    }

    // A fresh App on each call that points at the fixture's shell, desktop and clock; no other
    // members are set.
    App app() {
        App a;
        a.shell = &shell;
        a.desktop = &desktop;
        a.clock = &clock;
        return a;
    }

    // Runs one tick; returns its result and what it logged.
    std::pair<Status, std::vector<std::string>> tick() {
        // Events are cleared first, so events() and sent() afterwards show only what this tick
        // emitted.
        shell.clear_events();
        ::testing::internal::CaptureStdout();
        // The tick logs to stdout, so the output is captured around it and split into lines.
        Status result = fullscreen_tick(app());
        return {result, lines_of(::testing::internal::GetCapturedStdout())};
    }

    // The "wallpaper:fullscreen" events of the last tick as label -> payload.
    std::map<std::string, std::string> sent() {
        // Every recorded event must be a "wallpaper:fullscreen" event aimed at a label; if a label
        // appears twice, the last payload wins.
        std::map<std::string, std::string> out;
        for (const auto& e : shell.events()) {
            EXPECT_EQ(e.name, "wallpaper:fullscreen");
            EXPECT_TRUE(e.target.has_value());
            out[e.target.value_or("")] = e.payload;
        }
        return out;
    }

    // A copy taken under the lock, so the comparisons that follow do not hold it.
    std::map<std::string, bool> state() { return *fullscreen_state().lock(); }

    SimulatedDesktop desktop;
    shell::testing::HeadlessShell shell;
    RecordingClock clock;
};

TEST_F(FullscreenTest, TheFirstTickTellsEveryMonitorAndLaterTicksOnlyChanges) {
    // With an empty state, the first tick reports every monitor even though nothing covers them;
    // the second tick reports nothing; a window over DISPLAY2 alone then sends only that one
    // change.
    auto [first, lines] = tick();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY1", "false"},
                                                          {"wallpaper-DISPLAY2", "false"}}));
    EXPECT_THAT(lines, ElementsAre("[fullscreen] wallpaper-DISPLAY1 已恢复", "[fullscreen] wallpaper-DISPLAY2 已恢复"));

    auto [second, quiet] = tick();
    ASSERT_TRUE(second);
    EXPECT_THAT(shell.events(), IsEmpty());
    EXPECT_THAT(quiet, IsEmpty());

    desktop.add_application_window(u"GameWindow", kRight);
    auto [third, paused] = tick();
    ASSERT_TRUE(third);
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY2", "true"}}));
    EXPECT_THAT(paused, ElementsAre("[fullscreen] wallpaper-DISPLAY2 已暂停"));
    EXPECT_TRUE(is_fullscreen_paused("wallpaper-DISPLAY2"));
    EXPECT_FALSE(is_fullscreen_paused("wallpaper-DISPLAY1"));
    // A label the watcher never recorded reads as not paused.
    EXPECT_FALSE(is_fullscreen_paused("wallpaper-NEVER-SEEN"));
}

TEST_F(FullscreenTest, AWindowPausesEveryMonitorItEncloses) {
    // A window must enclose a monitor's whole rectangle: one pixel short on any side fails, while
    // overhanging is fine, as with -10..1930 over the left monitor.
    struct Case {
        const char* what;
        Rect window;
        bool left, right;
    } cases[] = {
        {"exactly the right monitor", kRight, false, true},
        {"one pixel short on the left", {1921, 0, 4480, 1440}, false, false},
        {"one pixel short at the top", {1920, 1, 4480, 1440}, false, false},
        {"one pixel short on the right", {1920, 0, 4479, 1440}, false, false},
        {"one pixel short at the bottom", {1920, 0, 4480, 1439}, false, false},
        {"larger than the left monitor", {-10, -10, 1930, 1090}, true, false},
        {"both monitors", {0, 0, 4480, 1440}, true, true},
        {"both monitors but one pixel of the right one", {0, 0, 4479, 1440}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets the state and destroys its window, so no case sees another's result.
        reset_state();
        Hwnd window = desktop.add_application_window(u"Player", c.window);
        auto [result, lines] = tick();
        ASSERT_TRUE(result) << result.error();
        // After a successful tick the state holds an entry for every monitor, paused or not.
        EXPECT_EQ(state(), (std::map<std::string, bool>{{"wallpaper-DISPLAY1", c.left}, {"wallpaper-DISPLAY2", c.right}}));
        desktop.destroy_window(window);
    }
}

// The covering window is added first and five smaller ones after it, so it is not at the front of
// the list; it must still pause DISPLAY1.
TEST_F(FullscreenTest, ACoveringWindowLowInTheZOrderStillCounts) {
    desktop.add_application_window(u"Game", kLeft);
    for (int i = 0; i < 5; ++i) desktop.add_application_window(u"Editor", Rect{100, 100, 800, 600});
    // The enumeration really holds several distinct windows, so the test is not trivially
    // topmost-only.
    ASSERT_NE(desktop.children(0).front(), desktop.children(0).back());
    auto [result, lines] = tick();
    ASSERT_TRUE(result);
    EXPECT_TRUE(state().at("wallpaper-DISPLAY1"));
}

TEST_F(FullscreenTest, WindowsThatCannotHideAWallpaperAreSkipped) {
    struct Case {
        const char* what;
        std::u16string class_name;
        win32::LongPtr ex_style;
        bool visible;
        win32::Dword cloaked;
    } cases[] = {
        {"invisible", u"Game", 0, false, 0},
        {"cloaked", u"Game", 0, true, win32::sim::DWM_CLOAKED_SHELL},
        {"tool window", u"Game", win32::WS_EX_TOOLWINDOW, true, 0},
        {"Progman", u"Progman", 0, true, 0},
        {"WorkerW", u"WorkerW", 0, true, 0},
        {"Shell_TrayWnd", u"Shell_TrayWnd", 0, true, 0},
        {"Shell_SecondaryTrayWnd", u"Shell_SecondaryTrayWnd", 0, true, 0},
        {"Windows.UI.Core.CoreWindow", u"Windows.UI.Core.CoreWindow", 0, true, 0},
        {"XamlExplorerHostIslandWindow", u"XamlExplorerHostIslandWindow", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        // Each window exactly covers the left monitor, so only the skip rule can keep DISPLAY1
        // unpaused.
        Hwnd window = desktop.add_application_window(c.class_name, kLeft, c.ex_style, c.visible, c.cloaked);
        auto [result, lines] = tick();
        ASSERT_TRUE(result);
        EXPECT_FALSE(state().at("wallpaper-DISPLAY1"));
        desktop.destroy_window(window);
    }
}

// An unreadable class name or cloaking state does not exclude the window, so it still pauses;
// without its rectangle it can cover nothing.
TEST_F(FullscreenTest, FailedQueriesAboutAWindowJudgeItWithoutThatTest) {
    struct Case {
        const char* what;
        win32::sim::FailingCall call;
        bool paused;
    } cases[] = {
        {"class name unreadable", win32::sim::FailingCall::GetClassName, true},
        {"cloaked state unreadable", win32::sim::FailingCall::DwmGetWindowAttribute, true},
        {"rectangle unreadable", win32::sim::FailingCall::GetWindowRect, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        Hwnd window = desktop.add_application_window(u"Game", kLeft);
        desktop.fail_call(c.call, window, win32::ERROR_INVALID_WINDOW_HANDLE);
        auto [result, lines] = tick();
        ASSERT_TRUE(result);
        EXPECT_EQ(state().at("wallpaper-DISPLAY1"), c.paused);
        // The fault is removed before the window goes, so the next case starts with a desktop that
        // answers every call.
        desktop.clear_call_fault(c.call, window);
        desktop.destroy_window(window);
    }
}

TEST_F(FullscreenTest, AMonitorWithoutInformationCannotBeCovered) {
    desktop.add_application_window(u"Game", kLeft);
    // The window matches DISPLAY1 exactly, yet that monitor stays unpaused once its information
    // cannot be read.
    desktop.fail_get_monitor_info(desktop.monitors().front());
    auto [result, lines] = tick();
    ASSERT_TRUE(result);
    EXPECT_FALSE(state().at("wallpaper-DISPLAY1"));
}

TEST_F(FullscreenTest, AFailedEnumerationUsesTheWindowsSeenSoFar) {
    desktop.add_application_window(u"Game", kLeft);  // topmost: the first one enumerated
    // Enumeration fails after one window; the covering one was already seen, so the tick succeeds
    // and uses it.
    desktop.fail_enum_windows_after(1);
    auto [result, lines] = tick();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(state().at("wallpaper-DISPLAY1"));
}

TEST_F(FullscreenTest, ALockedWorkstationPausesEveryMonitorUntilTheUserIsBack) {
    desktop.add_application_window(u"Game", kRight);
    // While locked, every monitor is paused whatever the windows; after unlocking, DISPLAY2 is
    // still covered by the game, so only DISPLAY1 changes back.
    desktop.lock_workstation(true);
    auto [locked, lines] = tick();
    ASSERT_TRUE(locked);
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY1", "true"},
                                                          {"wallpaper-DISPLAY2", "true"}}));

    desktop.lock_workstation(false);
    auto [back, resumed] = tick();
    ASSERT_TRUE(back);
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY1", "false"}}));
    EXPECT_THAT(resumed, ElementsAre("[fullscreen] wallpaper-DISPLAY1 已恢复"));
}

TEST_F(FullscreenTest, OtherNotificationStatesDecideNothingByThemselves) {
    // These notification states alone pause nothing: with no covering window every monitor stays
    // false.
    for (int state_value : {win32::sim::QUNS_RUNNING_D3D_FULL_SCREEN, win32::sim::QUNS_PRESENTATION_MODE,
                            win32::sim::QUNS_BUSY}) {
        reset_state();
        desktop.set_notification_state(state_value);
        auto [result, lines] = tick();
        ASSERT_TRUE(result);
        EXPECT_EQ(state(), (std::map<std::string, bool>{{"wallpaper-DISPLAY1", false}, {"wallpaper-DISPLAY2", false}}));
    }
}

TEST_F(FullscreenTest, TickFailuresChangeNothing) {
    // A failing notification-state query fails the whole tick, with the HRESULT's text as the
    // error.
    desktop.fail_notification_state(win32::E_FAIL);
    auto [query_failed, l1] = tick();
    ASSERT_FALSE(query_failed);
    EXPECT_EQ(query_failed.error(), win32::hresult_text(win32::E_FAIL));
    // Setting S_OK removes the fault.
    desktop.fail_notification_state(win32::S_OK);

    // A failing monitor list fails the tick with its message prefixed; neither failure stores
    // state or emits anything.
    shell.fail_monitors("设备忙");
    auto [list_failed, l2] = tick();
    ASSERT_FALSE(list_failed);
    EXPECT_EQ(list_failed.error(), "枚举显示器失败: 设备忙");
    shell.fail_monitors(std::nullopt);

    EXPECT_THAT(state(), IsEmpty());
    EXPECT_THAT(shell.events(), IsEmpty());
}

TEST_F(FullscreenTest, AFailedSendIsRetriedAtTheNextTick) {
    // Only the first emit fails, and it targets DISPLAY1's label.
    shell.fail_emit(1, "通道已关闭", std::string("wallpaper-DISPLAY1"));
    auto [failed, lines] = tick();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "发送暂停事件失败: 通道已关闭");
    // Nothing is stored, so the monitors after the failed one are not recorded either.
    EXPECT_THAT(state(), IsEmpty());  // the monitors after it wait as well
    EXPECT_THAT(shell.events(), IsEmpty());

    auto [retried, again] = tick();
    ASSERT_TRUE(retried);
    // Since nothing was recorded, the retry sends both monitors again.
    EXPECT_EQ(sent().size(), 2u);
}

// Switching the feature off resumes a paused monitor once; a failed resume keeps it paused so that
// the next tick tries again.
TEST_F(FullscreenTest, SwitchedOffResumesPausedMonitorsOnce) {
    Hwnd game = desktop.add_application_window(u"Game", kLeft);
    ASSERT_TRUE(tick().first);
    ASSERT_TRUE(state().at("wallpaper-DISPLAY1"));
    fullscreen_pause_enabled.store(false);

    // No label is given, so the first emit fails whatever its target.
    shell.fail_emit(1, "通道已关闭");
    auto [failed, l1] = tick();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "发送恢复事件失败: 通道已关闭");
    EXPECT_TRUE(state().at("wallpaper-DISPLAY1"));

    auto [off, lines] = tick();
    ASSERT_TRUE(off);
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY1", "false"}}));
    EXPECT_THAT(lines, ElementsAre("[fullscreen] wallpaper-DISPLAY1 已恢复（功能关闭）"));
    EXPECT_FALSE(is_fullscreen_paused("wallpaper-DISPLAY1"));

    // Once resumed while switched off, later ticks stay quiet.
    auto [still_off, quiet] = tick();
    ASSERT_TRUE(still_off);
    EXPECT_THAT(shell.events(), IsEmpty());

    // Switched on again, the window still covers the monitor.
    fullscreen_pause_enabled.store(true);
    // The game window still covers DISPLAY1, so switching back on pauses it again.
    auto [on, l2] = tick();
    ASSERT_TRUE(on);
    EXPECT_EQ(sent(), (std::map<std::string, std::string>{{"wallpaper-DISPLAY1", "true"}}));
    desktop.destroy_window(game);
}

TEST_F(FullscreenTest, APoisonedStateFailsEveryTickAndReadsAsNotPaused) {
    (*fullscreen_state().lock())["wallpaper-DISPLAY1"] = true;
    // A guard still alive while an exception is thrown leaves the state poisoned, as the checks
    // below expect.
    try {
        auto guard = fullscreen_state().lock();
        throw 0;
    } catch (int) {
    }
    // A poisoned state reads as not paused even though true was stored.
    EXPECT_FALSE(is_fullscreen_paused("wallpaper-DISPLAY1"));
    // Every tick fails with the lock error whether the feature is on or off, and sends nothing.
    for (bool enabled : {true, false}) {
        fullscreen_pause_enabled.store(enabled);
        auto [result, lines] = tick();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "状态锁异常");
    }
    EXPECT_THAT(shell.events(), IsEmpty());
}

TEST_F(FullscreenTest, TheWatcherSleepsTwoSecondsBeforeEachTickAndLogsFailures) {
    shell.fail_monitors("设备忙");
    ::testing::internal::CaptureStdout();
    // Each call sleeps 2000ms on the clock before its tick, and logs a failed tick rather than
    // returning it; the recording clock makes both calls instant.
    fullscreen_watch_once(app());
    fullscreen_watch_once(app());
    auto lines = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_THAT(clock.sleeps, ElementsAre(2000ms, 2000ms));
    EXPECT_THAT(lines, ElementsAre("[fullscreen] tick 失败: 枚举显示器失败: 设备忙",
                                   "[fullscreen] tick 失败: 枚举显示器失败: 设备忙"));
}

}  // namespace
}  // namespace ori
