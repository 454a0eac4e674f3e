#pragma once
// A gallery on real folders: a headless shell whose per-user folders point into a temporary
// folder, a clock that tests can step, and tiny videos made with the ffmpeg tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "src/common/app.h"
#include "src/gallery/gallery.h"
#include "tests/settings/temp_dir.h"

namespace ori::testing {

// Every call of now() moves the clock on by `step`.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(duration step) : step_(step) {}
    time_point now() override {
        std::lock_guard lock(mutex_);
        now_ += step_;
        return now_;
    }
    void sleep_for(duration d) override {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    std::mutex mutex_;
    duration step_;
    time_point now_{};
};

class GalleryTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.set_app_config_dir(tmp.path() / "roaming");
        shell.set_app_local_data_dir(tmp.path() / "local");
        app.shell = &shell;
        app.clock = &clock;
    }

    std::filesystem::path gallery() const { return tmp.path() / "local" / "wallpapers"; }
    std::filesystem::path thumbs() const { return gallery() / ".thumbs"; }
    std::filesystem::path outside() const { return tmp.path() / "outside"; }
    // A file the user picks for an import, outside the gallery.
    std::filesystem::path source(const std::string& name, std::string_view content) const {
        const std::filesystem::path path = outside() / name;
        write_file(path, content);
        return path;
    }

    std::vector<shell::testing::RecordedEvent> events_named(const std::string& name) const {
        std::vector<shell::testing::RecordedEvent> out;
        for (auto& e : shell.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    // A one-second 64x48 H.264 clip; false when the ffmpeg tool is missing.
    static bool make_video(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        const std::string command = fmt::format(
            "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p "
            "-c:v libx264 -g 5 '{}' >/dev/null 2>&1",
            path.string());
        return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
    }

    TempDir tmp;
    shell::testing::HeadlessShell shell;
    SteppingClock clock{std::chrono::milliseconds(1)};
    App app;
};

}  // namespace ori::testing
