// Attach failures: SetParent refusals and the one-time DPI-unaware rebuild, handle waits and the
// other errors, each leaving the windows as far as the attach got.
#include <fmt/format.h>

#include "tests/wallpaper_layer/layer_fixture.h"

namespace ori::testing_layer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using win32::sim::SetParentFault;

// The error returned when SetParent leaves the window without a parent, both before and after the
// rebuild.
constexpr const char* kParentNotSet = "挂载到桌面层失败: 父子关系未建立（SetParent 返回 NULL）";
constexpr const char* kRebuildLog = "[wallpaper] SetParent 被桌面宿主拒绝，切换 DPI-unaware 创建模式，重建壁纸窗口重试";
constexpr const char* kCheckLog = "[wallpaper] wallpaper-DISPLAY1: SetParent 返回 NULL 且错误码为 0，以 GetParent 校验实际挂载结果";

// This counts exact matches, so a line logged once per attempt can be told from one logged once.
int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(LayerTest, SetParentNullWithCodeZeroGoesOnWhenGetParentIsTheLayer) {
    auto e = explorer();
    // With code 0 and reparent_anyway, SetParent reports NULL although the window did move under
    // the layer. The GetParent check accepts that, so DPI-unaware mode stays off.
    desktop.fail_set_parent({.last_error = 0, .reparent_anyway = true});
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_THAT(lines, Contains(kCheckLog));
    EXPECT_THAT(lines, Not(Contains(kRebuildLog)));
    EXPECT_FALSE(dpi_unaware_mode.load());
    auto w = info("wallpaper-DISPLAY1");
    EXPECT_EQ(w.parent, e.layer);
    EXPECT_TRUE(desktop.is_window_visible(w.hwnd));
    EXPECT_TRUE(w.region.has_value());
}

TEST_F(LayerTest, SetParentNullWithCodeZeroRebuildsDpiUnawareOnceAndNeverAgain) {
    explorer();
    // Here the window is never reparented, so the first attempt and the rebuilt attempt both fail.
    // Each attempt logs the GetParent check and the version line once, giving two of each.
    desktop.fail_set_parent({.last_error = 0, .reparent_anyway = false});
    auto lines = logged([&] {
        auto result = attach_wallpapers(app(), std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kParentNotSet);
    });
    EXPECT_TRUE(dpi_unaware_mode.load());
    EXPECT_EQ(count(lines, kRebuildLog), 1);
    EXPECT_EQ(count(lines, kCheckLog), 2);
    EXPECT_EQ(count(lines, "[wallpaper] attach v4 (force-fill + fallback)"), 2);
    // The first window was destroyed and a new one built while the loop thread was DPI-unaware.
    EXPECT_THAT(shell.destroyed_windows(), ElementsAre("wallpaper-DISPLAY1"));
    EXPECT_EQ(builds(), 2);
    auto rebuilt = info("wallpaper-DISPLAY1");
    EXPECT_EQ(rebuilt.created_with_context, win32::DPI_AWARENESS_CONTEXT_UNAWARE);
    EXPECT_EQ(rebuilt.dpi, 96u);
    // The context saved before the switch is the per-monitor-v2 one, and that is what the restore
    // puts back.
    EXPECT_EQ(saved_dpi_context(), win32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // enter, (build), restore: both on the loop thread, which ends up as it was. The restore
    // is posted, not awaited.
    shell.flush();
    // After the flush runs the posted restore, exactly two switches are seen, enter and then
    // restore, on a thread that is not the test thread.
    std::vector<std::int64_t> switches;
    std::thread::id loop_thread;
    for (const auto& call : desktop.calls())
        if (call.name == "SetThreadDpiAwarenessContext") {
            switches.push_back(call.value);
            loop_thread = call.thread;
        }
    EXPECT_EQ(switches, (std::vector<std::int64_t>{-1, -4}));
    EXPECT_NE(loop_thread, std::this_thread::get_id());
    EXPECT_EQ(desktop.thread_dpi_context(loop_thread), win32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    // A later failure of the same kind is returned as it is: no third attempt.
    desktop.clear_records();
    lines = logged([&] {
        auto result = attach_wallpapers(app(), std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kParentNotSet);
    });
    EXPECT_EQ(count(lines, kRebuildLog), 0);
    EXPECT_EQ(builds(), 2);
    EXPECT_EQ(shell.destroyed_windows().size(), 1u);
}

TEST_F(LayerTest, DpiUnawareRebuildSucceedsWhenOnlyAwareWindowsAreRefused) {
    auto e = explorer();
    // Only windows built in an aware context are refused, so the rebuilt unaware window attaches
    // and the call succeeds.
    desktop.fail_set_parent({.last_error = 0, .reparent_anyway = false, .only_dpi_aware_windows = true});
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_EQ(count(lines, kRebuildLog), 1);
    auto w = info("wallpaper-DISPLAY1");
    EXPECT_EQ(w.parent, e.layer);
    EXPECT_EQ(w.created_with_context, win32::DPI_AWARENESS_CONTEXT_UNAWARE);
}

// DISPLAY1 attaches without faults and main is built after it. The fault then hits only DISPLAY2,
// which alone is destroyed, and its rebuilt window lands last in the label order.
TEST_F(LayerTest, TheRebuildDestroysOnlyTheWindowsOfTheLabel) {
    set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080)});
    explorer();
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::string("wallpaper-DISPLAY1"))); });
    ASSERT_TRUE(shell.build_window({.label = "main", .page = "index.html"}));
    desktop.fail_set_parent({.last_error = 0, .reparent_anyway = false, .only_dpi_aware_windows = true});
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::string("wallpaper-DISPLAY2"))); });
    EXPECT_THAT(shell.destroyed_windows(), ElementsAre("wallpaper-DISPLAY2"));
    EXPECT_THAT(shell.window_labels(), ElementsAre("wallpaper-DISPLAY1", "main", "wallpaper-DISPLAY2"));
}

TEST_F(LayerTest, SetParentRefusedWithACodeFailsWithItsText) {
    explorer();
    // A non-zero code skips both the GetParent check and the rebuild. The error carries the code's
    // system text and its formatted value.
    desktop.fail_set_parent({.last_error = win32::ERROR_ACCESS_DENIED});
    auto lines = logged([&] {
        auto result = attach_wallpapers(app(), std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "挂载到桌面层失败: Access is denied. (0x80070005)");
    });
    EXPECT_THAT(lines, Not(Contains(kRebuildLog)));
    EXPECT_FALSE(dpi_unaware_mode.load());
    // SetParent's own code is read: nothing resets it in between.
    auto set_parent = desktop.set_parent_calls().at(0);
    EXPECT_EQ(set_parent.last_error_after, win32::ERROR_ACCESS_DENIED);
}

TEST_F(LayerTest, ThreeMonitorsWithTheSecondsHandleNeverReady) {
    set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080),
                  monitor("\\\\.\\DISPLAY3", 3840, 0, 1920, 1080)});
    auto e = explorer();
    // The 1000000 refusals outlast the wait, so DISPLAY2 never gets a handle. 250 naps over 5000
    // ms means 20 ms each, and the wait message is logged once, not once per nap. DISPLAY1 stays
    // attached, DISPLAY2 stays unparented and hidden, and DISPLAY3 is never built because the
    // attach stops at the first error.
    shell.fail_native_handle("wallpaper-DISPLAY2", 1000000, "句柄不可用");
    auto lines = logged([&] {
        auto result = attach_wallpapers(app(), std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "等待窗口句柄超时: wallpaper-DISPLAY2");
    });
    EXPECT_EQ(count(lines, "[wallpaper] wallpaper-DISPLAY2: 窗口句柄未就绪，等待中（句柄不可用）"), 1);
    auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), 250u);
    EXPECT_EQ(clock.total(), 5000ms);

    auto first = info("wallpaper-DISPLAY1");
    EXPECT_EQ(first.parent, e.layer);
    EXPECT_TRUE(desktop.is_window_visible(first.hwnd));
    auto second = info("wallpaper-DISPLAY2");
    EXPECT_EQ(second.parent, 0u);
    EXPECT_FALSE(second.visible);
    EXPECT_FALSE(shell.has_window("wallpaper-DISPLAY3"));
}

TEST_F(LayerTest, AHandleReadyAfterAFewRequestsIsWaitedFor) {
    explorer();
    shell.fail_native_handle("wallpaper-DISPLAY1", 3, "尚未就绪");
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    // Three refused requests give three 20 ms naps, and the fourth request gets the handle.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{20ms, 20ms, 20ms}));
    EXPECT_EQ(count(lines, "[wallpaper] wallpaper-DISPLAY1: 窗口句柄未就绪，等待中（尚未就绪）"), 1);
}

// Each case fails one different step and expects that step's own error text.
TEST_F(LayerTest, ErrorsOfTheOtherSteps) {
    struct Case {
        const char* name;
        std::function<void(LayerTest&, const win32::sim::ExplorerWindows&)> arrange;
        std::string error;
    } cases[] = {
        {"layer rectangle",
         [](LayerTest& t, const auto& e) {
             t.desktop.fail_call(win32::sim::FailingCall::GetWindowRect, e.layer, win32::ERROR_INVALID_WINDOW_HANDLE);
         },
         "获取桌面区域失败: Invalid window handle. (0x80070578)"},
        {"monitor list", [](LayerTest& t, const auto&) { t.shell.fail_monitors("无显示器"); }, "枚举显示器失败: 无显示器"},
        {"first placement",
         [](LayerTest& t, const auto&) {
             // The first placement of the attach is made to fail.
             t.desktop.fail_call(win32::sim::FailingCall::SetWindowPos, 0, win32::ERROR_ACCESS_DENIED);
         },
         "调整壁纸窗口位置失败: Access is denied. (0x80070005)"},
        {"no icon host in the fallback",
         [](LayerTest& t, const auto& e) {
             // With both the layer and the icon view gone, neither the normal target nor the
             // fallback's DefView is found.
             t.desktop.destroy_window(e.layer);
             t.desktop.destroy_window(e.defview);
         },
         "未找到桌面图标层 SHELLDLL_DefView（若隐藏了桌面图标，请右键桌面 → 查看 → 勾选「显示桌面图标」后重试；若 "
         "explorer 正在重建桌面，请稍后重试）"},
        // Last: the shell keeps refusing this label from now on.
        {"build", [](LayerTest& t, const auto&) { t.shell.fail_build_window("wallpaper-DISPLAY1", "不能建"); },
         "创建壁纸窗口 wallpaper-DISPLAY1 失败: 不能建"},
    };
    // Each case on a fresh Explorer with no wallpaper window left from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This undoes what earlier cases set: it removes the old Explorer, destroys every shell
        // window and flushes those destroys, then clears the call faults and the monitor failure.
        // The build fault is not cleared.
        desktop.remove_explorer();
        for (const auto& label : shell.window_labels()) (void)shell.destroy_window(label);
        shell.flush();
        desktop.clear_call_fault(win32::sim::FailingCall::GetWindowRect, 0);
        desktop.clear_call_fault(win32::sim::FailingCall::SetWindowPos, 0);
        shell.fail_monitors(std::nullopt);
        auto e = explorer();
        c.arrange(*this, e);
        logged([&] {
            auto result = attach_wallpapers(app(), std::nullopt);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        });
    }
}

}  // namespace
}  // namespace ori::testing_layer
