#pragma once
// Fixture: the program's start-up code against the headless shell, the simulated desktop and an
// in-memory registry, with per-test folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/testing/headless_shell.h"
#include "platform/win32/simulated/desktop.h"
#include "platform/win32/simulated/memory_registry.h"
#include "platform/win32/simulated/real_volumes.h"
#include "src/common/app.h"
#include "src/gallery/gallery.h"
#include "src/lib/entry.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"
#include "media/transcode.h"
#include "src/lib/commands.h"
#include "tests/shell/temp_dir.h"

namespace ori::testing {

// Short sleeps pass at once on a virtual time line; a sleep of two seconds or more (the
// full-screen watcher's tick) never ends, so detached helper threads started by the start-up
// park there instead of touching a shell that a test has already torn down.
class ParkedClock : public Clock {
public:
    time_point now() override { return start_ + duration(offset_.load()); }
    void sleep_for(duration d) override {
        if (d < std::chrono::seconds(2)) {
            offset_ += d.count();
            return;
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [] { return false; });
    }

private:
    time_point start_ = std::chrono::steady_clock::now();
    std::atomic<duration::rep> offset_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

inline Clock& parked_clock() {
    static auto* clock = new ParkedClock();
    return *clock;
}

inline shell::Monitor primary_monitor() { return shell::Monitor{"\\\\.\\DISPLAY1", 1920, 1080, 0, 0, 1.0}; }

inline std::shared_ptr<shell::AppContext> small_context() {
    auto ctx = std::make_shared<shell::AppContext>();
    ctx->product_name = "Oriselle";
    ctx->version = "0.2.6";
    ctx->identifier = "com.morvelane.app";
    ctx->package.name = "Oriselle";
    shell::ConfiguredWindow main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Oriselle";
    main.width = 860;
    main.height = 600;
    main.visible = false;
    main.centered = true;
    ctx->windows.push_back(main);
    return ctx;
}

// The lines printed while a scope ran.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> lines_with_tag(const std::string& text, const std::string& tag) {
    std::vector<std::string> out;
    for (auto& line : split_lines(text))
        if (line.rfind(tag, 0) == 0) out.push_back(line);
    return out;
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override {
        started_hidden = false;
        main_window_shown = false;
        main_window_in_tray = false;
        main_window_minimised_for_tray = false;
        import_running = false;
        migration_running = false;
        user_paused = false;
        transcode_cancel = false;
        clear_last_applied_media();
        std::filesystem::create_directories(tmp.path() / "config");
        std::filesystem::create_directories(tmp.path() / "local");
        shell.set_app_config_dir(tmp.path() / "config");
        shell.set_app_local_data_dir(tmp.path() / "local");
        shell.set_monitors({primary_monitor()});
        shell.set_registry(&registry);
        app.shell = &shell;
        app.desktop = desktop.get();
        app.registry = &registry;
        app.volumes = &volumes;
        app.clock = &parked_clock();
    }
    void TearDown() override {
        end_startup_waits();
        shell.wait_idle();
        // A start-up restore may have started the detached metadata back-fill; it reads the
        // shell, which this fixture destroys next.
        while (meta_scan_running.load(std::memory_order_acquire) || meta_backfill_thread_alive())
            std::this_thread::yield();
    }

    // Builds the configured main window as the shell does before the start-up hook.
    void with_main_window(bool visible = false) {
        shell.set_context(small_context());
        shell::WindowSpec spec;
        spec.label = "main";
        spec.page = "index.html";
        spec.visible = visible;
        ASSERT_TRUE(shell.build_window(spec).has_value());
    }

    std::size_t op_index(const std::string& op) const {
        auto ops = shell.ops();
        auto it = std::find(ops.begin(), ops.end(), op);
        EXPECT_NE(it, ops.end()) << "missing op " << op;
        return static_cast<std::size_t>(it - ops.begin());
    }
    bool has_op(const std::string& op) const {
        auto ops = shell.ops();
        return std::find(ops.begin(), ops.end(), op) != ops.end();
    }

    TempDir tmp;
    std::unique_ptr<win32::sim::SimulatedDesktop> desktop =
        win32::sim::SimulatedDesktop::with_explorer_desktop({primary_monitor()});
    win32::sim::MemoryRegistry registry;
    win32::sim::RealVolumes volumes;
    shell::testing::HeadlessShell shell{desktop.get()};
    App app;
};

}  // namespace ori::testing
