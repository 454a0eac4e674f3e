/*
 * Shared fixture for the wallpaper tests. Each test gets its own temporary root whose config and
 * local-data folders are handed to a headless shell, plus a simulated desktop that the shell is
 * built on and a recording clock. SetUp resets the host's process-wide flags and state, gives the
 * shell and the desktop the same three side-by-side monitors, and adds an Explorer, so a test only
 * changes what it needs. app() bundles pointers to these members into an App for the code under
 * test. The helpers seed gallery files and metadata, round-trip settings, snapshot the recorded
 * attach state and split captured stdout into lines.
 */
#pragma once
// A headless shell on the simulated Explorer desktop, settings and gallery in a fresh temporary
// folder, a clock that records sleeps, and the wallpaper host's process-wide state reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "tests/support/lines.h"
#include "tests/support/recording_clock.h"
#include "platform/win32/simulated/desktop.h"
#include "src/gallery/gallery.h"
#include "src/lib/entry.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/media_state.h"
#include "src/wallpaper/wallpaper.h"

namespace ori::testing_wallpaper {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::RecordedEvent;
using win32::sim::SimulatedDesktop;

using RecordingClock = ori::testing::RecordingClock;

inline shell::Monitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w = 1920,
                              std::uint32_t h = 1080) {
    return shell::Monitor{std::move(name), w, h, x, y, 1.0};
}

// Three monitors side by side: wallpaper-DISPLAY1, wallpaper-DISPLAY2, wallpaper-DISPLAY3.
inline std::vector<shell::Monitor> three_monitors() {
    return {monitor("\\\\.\\DISPLAY1", 0, 0), monitor("\\\\.\\DISPLAY2", 1920, 0), monitor("\\\\.\\DISPLAY3", 3840, 0)};
}

using ori::testing::lines_of;

class WallpaperTest : public ::testing::Test {
protected:
    // shell is built from a pointer to desktop. desktop is declared before shell, so it is
    // constructed first and destroyed last.
    WallpaperTest() : shell(&desktop) {
        // The process id, a per-process counter and the test name keep roots apart across parallel
        // processes and repeated tests, and remove_all clears anything left from an earlier run.
        static std::atomic<int> counter{0};
        root = fs::temp_directory_path() /
               fmt::format("ori-wallpaper-{}-{}-{}", ::getpid(), counter++,
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "config");
        fs::create_directories(root / "local");
        shell.set_app_config_dir(root / "config");
        shell.set_app_local_data_dir(root / "local");
    }

    ~WallpaperTest() override {
        // The shell's pending work finishes before its folders are deleted. The error_code
        // overload keeps a failed removal from throwing out of a destructor.
        shell.wait_idle();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void SetUp() override {
        testing::reset_wallpaper_state();
        migration_running.store(false);
        started_hidden.store(false);
        dpi_unaware_mode.store(false);
        fullscreen_pause_enabled.store(true);
        set_monitors(three_monitors());
        desktop.add_explorer();
    }

    // Both sides get the same list, so the shell's monitor view and the desktop's cannot disagree.
    void set_monitors(const std::vector<shell::Monitor>& monitors) {
        shell.set_monitors(monitors);
        desktop.set_monitors(monitors);
    }

    // The App holds raw pointers to fixture members, so it must not outlive the test.
    App app() {
        App a;
        a.shell = &shell;
        a.desktop = &desktop;
        a.clock = &clock;
        return a;
    }

    fs::path gallery() { return root / "local" / "wallpapers"; }

    // A media file in the gallery folder; a video has been probed (its metadata are stored).
    std::string media(const std::string& name) {
        std::string path = unprobed_media(name, "media");
        // Images get no metadata file. Any other name gets probed_meta written for it, so it
        // counts as probed.
        if (!is_image_file(path)) EXPECT_TRUE(write_meta_file(gallery(), name, probed_meta()));
        return path;
    }

    // A gallery file with these bytes and no stored metadata.
    std::string unprobed_media(const std::string& name, const std::string& bytes) {
        fs::create_directories(gallery());
        std::ofstream(gallery() / name, std::ios::binary) << bytes;
        return (gallery() / name).string();
    }

    // Values of a 1920x1080 video at 30/1 fps lasting 1000 ms.
    static VideoMeta probed_meta() {
        VideoMeta meta;
        meta.width = 1920;
        meta.height = 1080;
        meta.fpsNum = 30;
        meta.fpsDen = 1;
        meta.durationMs = 1000;
        return meta;
    }

    // A gallery file whose stored metadata carries a keyframe-risk note.
    std::string risky_media(const std::string& name, const std::string& note) {
        std::string path = unprobed_media(name, "media");
        VideoMeta meta = probed_meta();
        meta.kfRisk = note;
        EXPECT_TRUE(write_meta_file(gallery(), name, meta));
        return path;
    }

    void save_assignments(std::map<std::string, std::string> assignments) {
        Settings settings;
        settings.wallpaperAssignments = std::move(assignments);
        ASSERT_TRUE(save_settings(app(), settings));
    }
    std::map<std::string, std::string> saved_assignments() { return load_settings(app()).wallpaperAssignments; }

    // The map is copied while locked, so the test reads a snapshot rather than the live map.
    AttachedMediaMap recorded() { return *attached_media().lock(); }
    std::optional<std::string> last_applied() { return *last_applied_media().lock(); }

    // Events sent by the native side, in order.
    std::vector<RecordedEvent> events(const std::string& name) {
        std::vector<RecordedEvent> out;
        for (auto& e : shell.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    template <class F>
    std::vector<std::string> logged(F&& f) {
        ::testing::internal::CaptureStdout();
        // Capture starts just before f and is read right after it, so only f's output is split
        // into lines.
        f();
        return lines_of(::testing::internal::GetCapturedStdout());
    }

    bool attached(const std::string& label) {
        auto hwnd = desktop.window_for_label(label);
        auto info = desktop.window_info(hwnd);
        // A zero handle means no window has that label. Otherwise the window counts as attached
        // only when it is a visible direct child of the Explorer layer.
        return hwnd != 0 && info && info->parent == desktop.explorer().layer && info->visible;
    }

    fs::path root;
    SimulatedDesktop desktop;
    shell::testing::HeadlessShell shell;
    RecordingClock clock{std::chrono::microseconds(100)};
};

}  // namespace ori::testing_wallpaper
