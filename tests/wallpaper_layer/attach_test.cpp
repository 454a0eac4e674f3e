// Attaching wallpaper windows: the layer search, the window settings and the placement.
#include <fmt/format.h>

#include "config/app_config.h"
#include "tests/wallpaper_layer/layer_fixture.h"

namespace ori::testing_layer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kNoProgman =
    "未找到桌面窗口 Progman，已停止挂载动态壁纸（可能与 Wallpaper Engine 等壁纸软件冲突，或 explorer 刚重启）。"
    "请完全退出其他壁纸软件后重试；若仍失败，请重启资源管理器（explorer）后再试";

// With no Explorer added, the search ends at once. Only the version line is logged, no message is
// sent, nothing sleeps and no window is built.
TEST_F(LayerTest, NoProgmanFailsAtOnceWithoutMessageOrSleep) {
    auto lines = logged([&] {
        auto result = attach_wallpapers(app(), std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kNoProgman);
    });
    EXPECT_THAT(lines, ElementsAre("[wallpaper] attach v4 (force-fill + fallback)"));
    EXPECT_THAT(desktop.messages(), IsEmpty());
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_THAT(shell.window_labels(), IsEmpty());
}

// A label that matches no monitor still sends one layer-search message and gets the label appended
// to the version line. It builds nothing and reparents nothing.
TEST_F(LayerTest, ALabelOfNoMonitorSearchesTheLayerAndTouchesNothing) {
    explorer();
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::string("wallpaper-9"))); });
    EXPECT_EQ(lines.front(), "[wallpaper] attach v4 (force-fill + fallback) [wallpaper-9]");
    EXPECT_EQ(desktop.messages().size(), 1u);
    EXPECT_THAT(shell.window_labels(), IsEmpty());
    EXPECT_THAT(desktop.set_parent_calls(), IsEmpty());
}

// A layer that appears after the n-th message costs n-1 waits taken from 100, 300, 600 and 1000 ms
// in turn. With 3 messages that is 100 and 300 ms, and with 5 it is all four delays.
TEST_F(LayerTest, LayerFoundAfterSomeAttemptsSleepsOnlyTheDelaysBeforeThem) {
    struct Case {
        int layer_after_messages;
        std::vector<std::chrono::milliseconds> sleeps;
    } cases[] = {
        {1, {}},
        {3, {100ms, 300ms}},
        {5, {100ms, 300ms, 600ms, 1000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer_after_messages);
        // Each case has its own desktop, shell and clock, so message and sleep counts do not carry
        // over between cases.
        SimulatedDesktop d;
        shell::testing::HeadlessShell s(&d);
        RecordingClock k;
        const auto monitors = std::vector{monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080)};
        s.set_monitors(monitors);
        d.set_monitors(monitors);
        ExplorerOptions options;
        options.form = ExplorerForm::WorkerAfterIconHost;
        options.layer_after_messages = c.layer_after_messages;
        d.add_explorer(options);
        App a;
        a.shell = &s;
        a.desktop = &d;
        a.clock = &k;

        ::testing::internal::CaptureStdout();
        auto result = attach_wallpapers(a, std::nullopt);
        auto lines = lines_of(::testing::internal::GetCapturedStdout());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(k.sleeps(), c.sleeps);
        EXPECT_EQ(d.messages().size(), static_cast<std::size_t>(c.layer_after_messages));
        EXPECT_THAT(lines, Contains("[wallpaper] 挂载层形态 B/C：DefView 宿主之后的顶级 WorkerW"));
        Hwnd w = d.window_for_label("wallpaper-DISPLAY1");
        EXPECT_EQ(d.window_info(w)->parent, d.explorer().layer);
    }
}

// A DefView-only Explorer never yields a layer, so all five attempts run. Each clears the last
// error to 0 right before its send, and every message has the same arguments: a 1000 ms timeout
// and the abort-if-hung flag, with no result requested.
TEST_F(LayerTest, EveryAttemptClearsTheLastErrorJustBeforeItsMessage) {
    ExplorerOptions options;
    options.form = ExplorerForm::DefViewOnly;
    explorer(options);
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });

    auto calls = desktop.calls();
    int resets = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name != "SetLastError") continue;
        ++resets;
        EXPECT_EQ(calls[i].value, 0);
        ASSERT_LT(i + 1, calls.size());
        EXPECT_EQ(calls[i + 1].name, "SendMessageTimeoutW");
    }
    EXPECT_EQ(resets, 5);
    for (const auto& m : desktop.messages()) {
        EXPECT_EQ(m.message, 0x052Cu);
        EXPECT_EQ(m.wparam, 0u);
        EXPECT_EQ(m.lparam, 0);
        EXPECT_EQ(m.flags, win32::SMTO_ABORTIFHUNG);
        EXPECT_EQ(m.timeout_ms, 1000u);
        EXPECT_FALSE(m.result_requested);
        EXPECT_EQ(m.last_error_before, 0u);
    }
}

// The default Explorer has the worker beside the icon view, so the first message finds it and
// nothing sleeps. The window and its region both cover the whole 1920x1080 monitor.
TEST_F(LayerTest, FormAAttachesToTheWorkerBesideTheIconView) {
    auto e = explorer();
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_THAT(lines, Contains("[wallpaper] 挂载层形态 A：DefView 同级的 WorkerW"));
    EXPECT_THAT(lines, Contains("[wallpaper] WorkerW rect: left=0 top=0 right=1920 bottom=1080"));
    auto w = info("wallpaper-DISPLAY1");
    EXPECT_EQ(w.parent, e.layer);
    EXPECT_TRUE(desktop.is_window_visible(w.hwnd));
    EXPECT_EQ(w.screen_rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(w.region, (Rect{0, 0, 1920, 1080}));
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    // Without a frame inset both placements are the same.
    auto pos = desktop.window_pos_calls();
    ASSERT_GE(pos.size(), 2u);
    EXPECT_EQ((std::tuple{pos[0].x, pos[0].y, pos[0].cx, pos[0].cy}), (std::tuple{pos[1].x, pos[1].y, pos[1].cx, pos[1].cy}));
    // The first placement puts the window at the top of its siblings' z-order.
    EXPECT_EQ(pos[0].insert_after, win32::kHwndTop);
    // The shell's real window follows into the desktop layer.
    auto record = shell.window("wallpaper-DISPLAY1");
    ASSERT_TRUE(record);
    // The flush lets the shell's posted work reach the native window before its state is read.
    shell.flush();
    EXPECT_TRUE(desktop.native_state(w.hwnd)->in_desktop_layer);
}

TEST_F(LayerTest, FormAExaminesSixteenSiblingsAtMost) {
    struct Case {
        unsigned siblings_before_worker;
        bool found_by_form_a;
    } cases[] = {{15, true}, {16, false}};
    // With 15 siblings ahead of it, the worker is still within the 16 examined. With 16 it is out
    // of reach, so all five attempts fail and the fallback is used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.siblings_before_worker);
        ExplorerOptions options;
        options.siblings_before_worker = c.siblings_before_worker;
        auto e = explorer(options);
        desktop.clear_records();
        // Records are cleared per case and create_and_attach_windows is called directly, so
        // message counts belong to this case alone.
        auto lines = logged([&] { ASSERT_TRUE(create_and_attach_windows(app(), std::nullopt)); });
        auto w = info("wallpaper-DISPLAY1");
        if (c.found_by_form_a) {
            EXPECT_EQ(w.parent, e.layer);
            EXPECT_EQ(desktop.messages().size(), 1u);
        } else {
            // Five attempts, then the icon host itself, right below the icon view.
            EXPECT_EQ(desktop.messages().size(), 5u);
            EXPECT_THAT(lines, Contains("[wallpaper] 五轮重试后仍未找到 WorkerW，改用兜底挂载（DefView 宿主）"));
            EXPECT_EQ(w.parent, e.progman);
            auto kids = desktop.children(e.progman);
            ASSERT_GE(kids.size(), 2u);
            EXPECT_EQ(kids[0], e.defview);
            EXPECT_EQ(kids[1], w.hwnd);
        }
    }
}

// In the fallback, the first placement inserts the window right after the DefView inside Progman,
// so it becomes Progman's second child.
TEST_F(LayerTest, FallbackPlacesTheWindowInsideProgmanBelowTheIconView) {
    ExplorerOptions options;
    options.form = ExplorerForm::DefViewOnly;
    auto e = explorer(options);
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 300ms, 600ms, 1000ms}));
    EXPECT_EQ(desktop.messages().size(), 5u);
    EXPECT_THAT(lines, Contains(fmt::format("[wallpaper] 兜底挂载：宿主 hwnd={:#x}，DefView hwnd={:#x}", e.progman,
                                            e.defview)));
    auto w = info("wallpaper-DISPLAY1");
    EXPECT_EQ(w.parent, e.progman);
    EXPECT_EQ(desktop.children(e.progman), (std::vector<Hwnd>{e.defview, w.hwnd}));
    auto first = desktop.window_pos_calls().at(0);
    EXPECT_EQ(first.window, w.hwnd);
    EXPECT_EQ(first.insert_after, e.defview);
    EXPECT_EQ(first.flags, 0x0060u);
}

TEST_F(LayerTest, HandlesAreLoggedInLowerCaseHex) {
    ExplorerOptions options;
    options.form = ExplorerForm::DefViewOnly;
    auto e = explorer(options);
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    // The handle is printed with a lower-case 0x and lower-case digits. The second check makes
    // sure the expected text itself has no upper-case prefix.
    const std::string expected = fmt::format("宿主 hwnd=0x{:x}", e.progman);
    EXPECT_THAT(fmt::format("{}", fmt::join(lines, "\n")), HasSubstr(expected));
    EXPECT_THAT(expected, Not(HasSubstr("0X")));
}

TEST_F(LayerTest, NewWindowsAreBuiltWithTheWallpaperSettings) {
    // At scale 1.5, the 2880x1620 monitor gives a logical inner size of 1920x1080, since 2880/1.5
    // = 1920 and 1620/1.5 = 1080. The unnamed monitor gets the label wallpaper-0, and the window
    // starts hidden, undecorated and fixed in size.
    set_monitors({monitor(std::nullopt, 0, 0, 2880, 1620, 1.5)});
    explorer();
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    auto record = shell.window("wallpaper-0");
    ASSERT_TRUE(record);
    const auto& spec = record->spec;
    EXPECT_EQ(spec.page, "wallpaper.html");
    EXPECT_EQ(spec.title, "Morvelane Wallpaper");
    EXPECT_TRUE(spec.skip_taskbar);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.decorations);
    EXPECT_EQ(spec.browser_args, webview_browser_args);
    EXPECT_EQ(spec.position, (std::pair{0.0, 0.0}));
    EXPECT_EQ(spec.inner_size, (std::pair{1920.0, 1080.0}));
    // Without DPI-unaware mode nothing touches the loop thread's DPI context.
    for (const auto& call : desktop.calls()) EXPECT_NE(call.name, "SetThreadDpiAwarenessContext");
}

// The popup, caption and thick-frame bits are dropped, WS_CHILD and WS_VISIBLE are added, and the
// kept bits survive. Of the extended style, only 0x8 remains.
TEST_F(LayerTest, StylesLoseFrameAndPopupBitsAndBecomeChild) {
    explorer();
    ASSERT_TRUE(shell.build_window({.label = "wallpaper-DISPLAY1", .page = "wallpaper.html"}));
    Hwnd w = handle("wallpaper-DISPLAY1");
    constexpr win32::LongPtr kKeep = 0x00020000 | 0x00010000;  // minimise / maximise boxes
    desktop.set_window_long_ptr(w, win32::GWL_STYLE, win32::WS_POPUP | win32::WS_CAPTION | win32::WS_THICKFRAME | kKeep);
    desktop.set_window_long_ptr(w, win32::GWL_EXSTYLE, 0x301 | 0x8);  // frame edges and topmost
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_EQ(info("wallpaper-DISPLAY1").style, win32::WS_CHILD | win32::WS_VISIBLE | kKeep);
    EXPECT_EQ(info("wallpaper-DISPLAY1").ex_style, 0x8);
}

// A window that already exists is reused, so the build count stays at one. With no build, there is
// nothing to wrap in a DPI switch.
TEST_F(LayerTest, AnExistingWindowIsReparentedWithoutABuild) {
    dpi_unaware_mode.store(true);  // even then no DPI closures for a window that exists
    auto e = explorer();
    ASSERT_TRUE(shell.build_window({.label = "wallpaper-DISPLAY1", .page = "wallpaper.html", .visible = false}));
    desktop.clear_records();
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_EQ(builds(), 1);
    EXPECT_EQ(info("wallpaper-DISPLAY1").parent, e.layer);
    for (const auto& call : desktop.calls()) EXPECT_NE(call.name, "SetThreadDpiAwarenessContext");
}

TEST_F(LayerTest, TheFrameInsetIsPlacedOutsideTheMonitorAndClippedAway) {
    explorer();
    ASSERT_TRUE(shell.build_window({.label = "wallpaper-DISPLAY1", .page = "wallpaper.html"}));
    Hwnd w = handle("wallpaper-DISPLAY1");
    // Traced with inset 8,31,8,8 on a 1920x1080 monitor, the second placement is x=-8, y=-31,
    // cx=8+1920+8=1936 and cy=31+1080+8=1119. That puts the client origin at 0,0, and the region
    // 8,31 to 8+1920, 31+1080 keeps only the client area.
    desktop.set_client_inset(w, {8, 31, 8, 8});
    desktop.clear_records();
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_THAT(lines, Contains("[wallpaper] wallpaper-DISPLAY1: client inset dx=8 dy=31 right=8 bottom=8"));
    EXPECT_THAT(lines, Contains("[wallpaper] wallpaper-DISPLAY1: window rect after: left=-8 top=-31 right=1928 bottom=1088"));
    auto pos = desktop.window_pos_calls();
    ASSERT_GE(pos.size(), 2u);
    EXPECT_EQ(pos[0].window, w);
    EXPECT_EQ((std::tuple{pos[0].x, pos[0].y, pos[0].cx, pos[0].cy, pos[0].flags}),
              (std::tuple{0, 0, 1920, 1080, 0x0060u}));
    EXPECT_EQ(pos[1].window, w);
    EXPECT_EQ((std::tuple{pos[1].x, pos[1].y, pos[1].cx, pos[1].cy, pos[1].flags}),
              (std::tuple{-8, -31, 1936, 1119, 0x0014u}));
    // The client area covers the monitor exactly, and the region is that area.
    win32::Point origin{};
    desktop.client_to_screen(w, &origin);
    EXPECT_EQ(origin, (win32::Point{0, 0}));
    EXPECT_EQ(info("wallpaper-DISPLAY1").region, (Rect{8, 31, 1928, 1111}));
    // The web view's inner windows are stretched over the monitor.
    Hwnd host = desktop.get_window(w, win32::GW_CHILD);
    Rect r{};
    desktop.get_window_rect(host, &r);
    EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
    desktop.get_window_rect(desktop.get_window(host, win32::GW_CHILD), &r);
    EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
}

TEST_F(LayerTest, AMonitorLeftOfThePrimaryIsPlacedInsideTheLayerByTheSameSubtraction) {
    // The layer spans the union of both monitors, from -1600 to 1920 and 0 to 1080. The quote in
    // the second name is absent from its label but kept, escaped, in the logged name. DPI is 96 ×
    // 1.25 = 120.
    set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY\"2", -1600, 100, 1600, 900, 1.25)});
    auto e = explorer();
    Rect layer{};
    desktop.get_window_rect(e.layer, &layer);
    ASSERT_EQ(layer, (Rect{-1600, 0, 1920, 1080}));
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_THAT(lines, Contains("[wallpaper] WorkerW rect: left=-1600 top=0 right=1920 bottom=1080"));
    EXPECT_THAT(lines, Contains("[wallpaper] wallpaper-DISPLAY2: monitor=Some(\"\\\\\\\\.\\\\DISPLAY\\\"2\") "
                                "pos=(-1600,100) size=1600x900 scale=1.25 dpi=120"));
    EXPECT_THAT(lines, Contains("[wallpaper] wallpaper-DISPLAY1: monitor=Some(\"\\\\\\\\.\\\\DISPLAY1\") "
                                "pos=(0,0) size=1920x1080 scale=1 dpi=96"));
    EXPECT_EQ(info("wallpaper-DISPLAY2").screen_rect, (Rect{-1600, 100, 0, 1000}));
    EXPECT_EQ(info("wallpaper-DISPLAY1").screen_rect, (Rect{0, 0, 1920, 1080}));
    auto spec = shell.window("wallpaper-DISPLAY2")->spec;
    // The spec divides screen position and size by the scale: -1600/1.25 = -1280, 100/1.25 = 80,
    // 1600/1.25 = 1280 and 900/1.25 = 720.
    EXPECT_EQ(spec.position, (std::pair{-1280.0, 80.0}));
    EXPECT_EQ(spec.inner_size, (std::pair{1280.0, 720.0}));
}

TEST_F(LayerTest, FillChildWindowsStopsAtSixteenPerLevel) {
    Hwnd parent = desktop.add_application_window(u"Parent", {0, 0, 10, 10});
    std::vector<Hwnd> kids;
    for (int i = 0; i < 17; ++i) {
        win32::sim::WindowOptions o;
        o.class_name = u"Kid";
        o.parent = parent;
        o.style = win32::WS_CHILD;
        o.at_bottom = true;
        kids.push_back(desktop.create_window(o));
    }
    win32::sim::WindowOptions grandchild;
    grandchild.class_name = u"Grandchild";
    grandchild.parent = kids[15];
    Hwnd deep = desktop.create_window(grandchild);
    // Only the first 16 children of a level are stretched, so kids[16] keeps an empty rectangle.
    // The grandchild under kids[15] is stretched, because its level is counted anew.
    fill_child_windows(app(), parent, 300, 200);
    Rect r{};
    for (int i = 0; i < 16; ++i) {
        desktop.get_window_rect(kids[i], &r);
        EXPECT_EQ(r, (Rect{0, 0, 300, 200})) << i;
    }
    desktop.get_window_rect(deep, &r);
    EXPECT_EQ(r, (Rect{0, 0, 300, 200}));
    desktop.get_window_rect(kids[16], &r);
    EXPECT_EQ(r, (Rect{0, 0, 0, 0}));
}

TEST_F(LayerTest, HungExplorerIsLoggedPerAttemptAndTheSearchGoesOn) {
    explorer();
    // A hung Explorer makes each send fail, and each failure is logged with its attempt number and
    // code. The search still goes on, and the window ends up under the layer.
    desktop.set_explorer_hung(true);
    auto lines = logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    EXPECT_THAT(lines, Contains("[wallpaper] 第 1 轮 0x052C 发送失败（explorer 忙或挂起，错误码 1460）"));
    EXPECT_EQ(info("wallpaper-DISPLAY1").parent, desktop.explorer().layer);
}

}  // namespace
}  // namespace ori::testing_layer
