// Explorer's desktop windows in the model and its reaction to 0x052C.
#include <gtest/gtest.h>

#include "platform/win32/simulated/desktop.h"

namespace ori::win32::sim {
namespace {

const std::optional<std::u16string> kDefView = std::u16string(kDefViewClass);
const std::optional<std::u16string> kWorkerW = std::u16string(kWorkerWClass);

// Sends the worker message to Progman with SMTO_ABORTIFHUNG, a 1000 ms timeout and no result
// pointer. The tests read 1 as delivered and 0 as timed out.
Lresult wake(SimulatedDesktop& d, Hwnd progman) {
    return d.send_message_timeout(progman, kMsgSpawnWorker, 0, 0, SMTO_ABORTIFHUNG, 1000, nullptr);
}

class Explorer : public ::testing::Test {
protected:
    // The non-primary monitor lies left of the primary at negative x, so the virtual screen spans
    // x from -1920 to 1920.
    void SetUp() override {
        d.add_monitor({{-1920, 0, 0, 1080}, std::nullopt, false, 96, "\\\\.\\DISPLAY2"});
        d.add_monitor({{0, 0, 1920, 1080}, std::nullopt, true, 96, "\\\\.\\DISPLAY1"});
    }
    SimulatedDesktop d;
};

// In the default form the layer is a child of Progman. With two siblings placed before the worker,
// Progman has 2 + 2 = 4 children: the icon view first and the layer last.
TEST_F(Explorer, FormAHasTheWorkerBesideTheIconViewInsideProgman) {
    ExplorerOptions options;
    options.siblings_before_worker = 2;
    auto e = d.add_explorer(options);
    EXPECT_EQ(d.find_window(std::u16string(kProgmanClass), std::nullopt), e.progman);
    EXPECT_EQ(e.icon_host, e.progman);
    auto kids = d.children(e.progman);
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids.front(), e.defview);
    EXPECT_EQ(kids.back(), e.layer);
    EXPECT_EQ(d.window_info(e.layer)->parent, e.progman);
    // The desktop spans the virtual screen, the monitor left of the primary included.
    Rect r{};
    ASSERT_TRUE(d.get_window_rect(e.layer, &r));
    EXPECT_EQ(r, (Rect{-1920, 0, 1920, 1080}));
}

// With layer_after_messages = 2, the first wake answers 1 but opens nothing, and the second wake
// opens the layer. The icon view then lives in a top-level WorkerW, and a find_window_ex walk from
// that host reaches the layer as the next WorkerW.
TEST_F(Explorer, FormBCOpensTheLayerAfterTheIconHostOnTheMessage) {
    ExplorerOptions options;
    options.form = ExplorerForm::WorkerAfterIconHost;
    options.layer_after_messages = 2;
    auto e = d.add_explorer(options);
    EXPECT_EQ(e.layer, 0u);
    EXPECT_EQ(d.find_window_ex(e.progman, 0, kDefView, std::nullopt), e.defview);

    EXPECT_EQ(wake(d, e.progman), 1);
    EXPECT_EQ(d.explorer().layer, 0u);
    EXPECT_EQ(wake(d, e.progman), 1);
    auto now = d.explorer();
    ASSERT_NE(now.layer, 0u);
    // The icon view moved out of Progman into a top-level WorkerW; the layer follows it.
    EXPECT_EQ(d.find_window_ex(e.progman, 0, kDefView, std::nullopt), 0u);
    EXPECT_EQ(d.find_window_ex(now.icon_host, 0, kDefView, std::nullopt), e.defview);
    EXPECT_EQ(d.find_window_ex(0, 0, kWorkerW, std::nullopt), now.icon_host);
    EXPECT_EQ(d.find_window_ex(0, now.icon_host, kWorkerW, std::nullopt), now.layer);
    auto top = d.children(0);
    EXPECT_EQ(top.back(), e.progman);  // Progman stays at the bottom
    EXPECT_EQ(d.messages_received_by_progman(), 2);

    // Later messages change nothing.
    wake(d, e.progman);
    EXPECT_EQ(d.explorer().layer, now.layer);
}

// A hung Progman still records the message with its flags and timeout. The call answers 0 with
// ERROR_TIMEOUT, and the hung message does not count toward layer_after_messages: after unhanging,
// one wake opens the layer.
TEST_F(Explorer, HungExplorerTimesOutAndOpensNothing) {
    ExplorerOptions options;
    options.form = ExplorerForm::WorkerAfterIconHost;
    options.layer_after_messages = 1;
    auto e = d.add_explorer(options);
    d.set_explorer_hung(true);
    d.set_last_error(0);
    EXPECT_EQ(wake(d, e.progman), 0);
    EXPECT_EQ(d.get_last_error(), ERROR_TIMEOUT);
    EXPECT_EQ(d.explorer().layer, 0u);
    auto sent = d.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, kMsgSpawnWorker);
    EXPECT_EQ(sent[0].flags, SMTO_ABORTIFHUNG);
    EXPECT_EQ(sent[0].timeout_ms, 1000u);
    EXPECT_FALSE(sent[0].result_requested);

    d.set_explorer_hung(false);
    EXPECT_EQ(wake(d, e.progman), 1);
    EXPECT_NE(d.explorer().layer, 0u);
}

// The DefView-only form ignores every wake, so no WorkerW ever appears and Progman keeps only the
// icon view.
TEST_F(Explorer, FallbackDesktopNeverOpensAWorker) {
    ExplorerOptions options;
    options.form = ExplorerForm::DefViewOnly;
    auto e = d.add_explorer(options);
    for (int i = 0; i < 5; ++i) wake(d, e.progman);
    EXPECT_EQ(d.explorer().layer, 0u);
    EXPECT_EQ(d.find_window_ex(0, 0, kWorkerW, std::nullopt), 0u);
    EXPECT_EQ(d.children(e.progman), (std::vector<Hwnd>{e.defview}));
}

// The sink is told in_layer = true when the window joins the layer. Removing explorer keeps the
// registered window alive and tells its sink that it has left the layer.
TEST_F(Explorer, RemovingExplorerKeepsTheShellsWindows) {
    auto e = d.add_explorer();
    struct Sink : shell::NativeWindowSink {
        void apply_native_state(const Rect&, bool, bool layer) override { in_layer = layer; }
        bool in_layer = false;
    } sink;
    Hwnd w = d.register_window("wallpaper-0", {0, 0, 10, 10}, {}, true, &sink);
    d.set_window_long_ptr(w, GWL_STYLE, WS_CHILD | WS_VISIBLE);
    d.set_parent(w, e.layer);
    EXPECT_TRUE(sink.in_layer);
    d.remove_explorer();
    EXPECT_TRUE(d.is_window(w));
    EXPECT_FALSE(sink.in_layer);
    EXPECT_EQ(d.find_window(std::u16string(kProgmanClass), std::nullopt), 0u);
}

// Progman covers the union of the shell's monitors: widths 2560 + 1920 = 4480 and the larger
// height, 1440. The 1.5 scale does not change the rect. Point (100, 100) falls on the first
// monitor, which becomes primary.
TEST(ExplorerDesktop, TheProgramsDesktopFollowsTheShellsMonitors) {
    std::vector<shell::Monitor> monitors{{std::string("\\\\.\\DISPLAY1"), 2560, 1440, 0, 0, 1.5},
                                         {std::string("\\\\.\\DISPLAY2"), 1920, 1080, 2560, 0, 1.0}};
    auto d = SimulatedDesktop::with_explorer_desktop(monitors);
    auto e = d->explorer();
    ASSERT_NE(e.progman, 0u);
    Rect r{};
    ASSERT_TRUE(d->get_window_rect(e.progman, &r));
    EXPECT_EQ(r, (Rect{0, 0, 4480, 1440}));
    EXPECT_EQ(wake(*d, e.progman), 1);
    EXPECT_NE(d->explorer().layer, 0u);

    MonitorInfo info;
    ASSERT_TRUE(d->get_monitor_info(d->monitor_from_point({100, 100}, MONITOR_DEFAULTTONEAREST), &info));
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);

    // Installing a new monitor list resizes Progman, the layer and the icon view to the single
    // 1920 × 1080 monitor and replaces the monitor list.
    d->install_explorer_desktop({{std::nullopt, 1920, 1080, 0, 0, 1.0}});
    for (Hwnd h : {e.progman, d->explorer().layer, e.defview}) {
        ASSERT_TRUE(d->get_window_rect(h, &r));
        EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
    }
    EXPECT_EQ(d->monitors().size(), 1u);
}

}  // namespace
}  // namespace ori::win32::sim
