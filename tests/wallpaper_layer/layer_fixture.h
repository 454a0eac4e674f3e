/*
 * Test fixture that joins a HeadlessShell to a SimulatedDesktop and a RecordingClock, and hands
 * all three to the wallpaper code as an App of plain pointers. set_monitors gives the shell and
 * the desktop the same monitor list, so both sides agree on the screen layout. A test sets
 * monitors, adds explorer windows, calls the wallpaper functions with app(), and then checks the
 * desktop by window label through handle and info. logged captures what a call writes to stdout.
 */
#pragma once
// A headless shell on the simulated desktop, with a clock that records sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/shell/testing/headless_shell.h"
#include "tests/support/lines.h"
#include "tests/support/recording_clock.h"
#include "platform/win32/simulated/desktop.h"
#include "src/wallpaper/wallpaper.h"

namespace ori::testing_layer {

using namespace std::chrono_literals;
using win32::Hwnd;
using win32::Rect;
using win32::sim::ExplorerForm;
using win32::sim::ExplorerOptions;
using win32::sim::SimulatedDesktop;

using RecordingClock = ori::testing::RecordingClock;

// The parameters run x, y, w, h, but shell::Monitor is built as name, w, h, x, y, scale.
inline shell::Monitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w,
                              std::uint32_t h, double scale = 1.0) {
    return shell::Monitor{std::move(name), w, h, x, y, scale};
}

using ori::testing::lines_of;

class LayerTest : public ::testing::Test {
public:
    // desktop is declared before shell, so it is constructed first and its address is valid when
    // the shell takes it.
    LayerTest() : shell(&desktop) {}

    // dpi_unaware_mode is not a fixture member, so it is reset here before each test to keep a
    // value from carrying over.
    void SetUp() override {
        dpi_unaware_mode.store(false);
        set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080)});
    }

    void set_monitors(const std::vector<shell::Monitor>& monitors) {
        shell.set_monitors(monitors);
        desktop.set_monitors(monitors);
    }

    win32::sim::ExplorerWindows explorer(ExplorerOptions options = {}) { return desktop.add_explorer(options); }

    // App holds only pointers to fixture members, so it must not outlive the fixture.
    App app() {
        App a;
        a.shell = &shell;
        a.desktop = &desktop;
        a.clock = &clock;
        return a;
    }

    // Runs `f` and returns what it logged, line by line.
    template <class F>
    std::vector<std::string> logged(F&& f) {
        ::testing::internal::CaptureStdout();
        f();
        return lines_of(::testing::internal::GetCapturedStdout());
    }

    Hwnd handle(const std::string& label) { return desktop.window_for_label(label); }
    // The window_info result is dereferenced without a check, so the label must name a registered
    // window.
    SimulatedDesktop::WindowInfo info(const std::string& label) { return *desktop.window_info(handle(label)); }
    // Counts the shell operations whose text begins with "build ".
    int builds() {
        int n = 0;
        for (const auto& op : shell.ops())
            if (op.rfind("build ", 0) == 0) ++n;
        return n;
    }

    SimulatedDesktop desktop;
    shell::testing::HeadlessShell shell;
    RecordingClock clock;
};

}  // namespace ori::testing_layer
