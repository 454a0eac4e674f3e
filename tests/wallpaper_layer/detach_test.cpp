// Detaching: windows become hidden top-level pop-ups again and each former layer is repainted once.
#include "tests/wallpaper_layer/layer_fixture.h"

namespace ori::testing_layer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DetachTest : public LayerTest {
protected:
    // Monitors are set before explorer() and before attaching. Attaching then creates one
    // wallpaper per monitor, labelled "wallpaper-DISPLAY1" and "wallpaper-DISPLAY2".
    void SetUp() override {
        LayerTest::SetUp();
        set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080)});
        e = explorer();
        logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
        // Clearing after the attach leaves only the calls made by detach in redraw_calls and
        // set_parent_calls.
        desktop.clear_records();
    }

    // A detached window has no parent, is hidden and has no window region. Its style keeps
    // WS_POPUP without WS_CHILD.
    void expect_detached(const std::string& label) {
        SCOPED_TRACE(label);
        auto w = info(label);
        EXPECT_EQ(w.parent, 0u);
        EXPECT_FALSE(w.visible);
        EXPECT_FALSE(w.region.has_value());
        EXPECT_EQ(w.style & (win32::WS_POPUP | win32::WS_CHILD), win32::WS_POPUP);
        // The layer flag is read only after shell.flush(), so it reflects the state after pending
        // shell work has run.
        shell.flush();
        EXPECT_FALSE(desktop.native_state(w.hwnd)->in_desktop_layer);
    }
    // The visibility check goes through the desktop, which counts a window as visible only when
    // every ancestor is visible.
    void expect_attached(const std::string& label) {
        SCOPED_TRACE(label);
        auto w = info(label);
        EXPECT_EQ(w.parent, e.layer);
        EXPECT_TRUE(desktop.is_window_visible(w.hwnd));
        EXPECT_TRUE(w.region.has_value());
    }

    // Set in SetUp from explorer(). The tests compare parents and redraw targets with its layer
    // handle.
    win32::sim::ExplorerWindows e;
};

// Detaching one label moves only that window. The layer is still repainted exactly once, with no
// update rect and no region.
TEST_F(DetachTest, OneLabelLeavesTheOthersAttached) {
    ASSERT_TRUE(detach_wallpapers(app(), std::string("wallpaper-DISPLAY2")));
    expect_detached("wallpaper-DISPLAY2");
    expect_attached("wallpaper-DISPLAY1");
    auto redraws = desktop.redraw_calls();
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0].window, e.layer);
    EXPECT_EQ(redraws[0].flags, 0x0185u);
    EXPECT_FALSE(redraws[0].update.has_value());
    EXPECT_EQ(redraws[0].region, 0u);
    // Nothing is destroyed.
    EXPECT_THAT(shell.destroyed_windows(), IsEmpty());
}

// Both wallpapers share one parent, so detaching all of them gives a single redraw of that layer.
// The unrelated "main" window is left shown.
TEST_F(DetachTest, AllWindowsUnderOneLayerRepaintItOnce) {
    ASSERT_TRUE(shell.build_window({.label = "main", .page = "index.html"}));
    ASSERT_TRUE(detach_wallpapers(app(), std::nullopt));
    expect_detached("wallpaper-DISPLAY1");
    expect_detached("wallpaper-DISPLAY2");
    auto redraws = desktop.redraw_calls();
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0].window, e.layer);
    // The main window is none of its business.
    EXPECT_TRUE(info("main").visible);

    // Detached windows add no parent: a second detach repaints nothing.
    desktop.clear_records();
    ASSERT_TRUE(detach_wallpapers(app(), std::nullopt));
    EXPECT_THAT(desktop.redraw_calls(), IsEmpty());

    // And attaching again shows them over their monitors with a new region.
    logged([&] { ASSERT_TRUE(attach_wallpapers(app(), std::nullopt)); });
    expect_attached("wallpaper-DISPLAY1");
    expect_attached("wallpaper-DISPLAY2");
    // DISPLAY2 sits right of DISPLAY1, so its rect runs from x 1920 to 1920 + 1920 = 3840.
    EXPECT_EQ(info("wallpaper-DISPLAY2").screen_rect, (Rect{1920, 0, 3840, 1080}));
}

// The windows are walked in order. DISPLAY1 is already detached when DISPLAY2's handle fails. The
// walk stops with the fixed prefix plus the shell's message, leaves DISPLAY2 attached and skips
// the repaint, even though DISPLAY1 has moved.
TEST_F(DetachTest, AHandleFailureStopsTheWalkWithoutRepaint) {
    shell.fail_native_handle("wallpaper-DISPLAY2", 1, "句柄不可用");
    auto result = detach_wallpapers(app(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "获取窗口句柄失败: 句柄不可用");
    expect_detached("wallpaper-DISPLAY1");
    expect_attached("wallpaper-DISPLAY2");
    EXPECT_THAT(desktop.redraw_calls(), IsEmpty());
}

// "wallpaper" lacks the full "wallpaper-" prefix, so nothing is collected and no set_parent or
// redraw call is made.
TEST_F(LayerTest, DetachWithoutWallpaperWindowsRepaintsNothing) {
    explorer();
    ASSERT_TRUE(shell.build_window({.label = "main", .page = "index.html"}));
    ASSERT_TRUE(shell.build_window({.label = "wallpaper", .page = "index.html"}));  // too short for the prefix
    ASSERT_TRUE(detach_wallpapers(app(), std::nullopt));
    EXPECT_THAT(desktop.redraw_calls(), IsEmpty());
    EXPECT_THAT(desktop.set_parent_calls(), IsEmpty());
    EXPECT_THAT(collect_wallpaper_windows_for_label(app(), std::nullopt), IsEmpty());
}

// The filter is a case-sensitive "wallpaper-" prefix, so "Wallpaper-x" and "main" drop out while a
// bare "wallpaper-" is kept. Results follow the shell's creation order and are not sorted. A label
// argument narrows the result to that label, and only when the label itself has the prefix.
TEST_F(LayerTest, CollectWallpaperWindowsKeepsTheShellsOrder) {
    for (const char* label : {"wallpaper-b", "main", "Wallpaper-x", "wallpaper-a", "wallpaper-"})
        ASSERT_TRUE(shell.build_window({.label = label, .page = "wallpaper.html"}));
    EXPECT_THAT(collect_wallpaper_windows_for_label(app(), std::nullopt),
                ElementsAre("wallpaper-b", "wallpaper-a", "wallpaper-"));
    EXPECT_THAT(collect_wallpaper_windows_for_label(app(), std::string("wallpaper-a")), ElementsAre("wallpaper-a"));
    EXPECT_THAT(collect_wallpaper_windows_for_label(app(), std::string("main")), IsEmpty());
}

}  // namespace
}  // namespace ori::testing_layer
