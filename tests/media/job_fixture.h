#pragma once
// What the re-encode tests share: a storage root in a temporary folder, the headless shell, and
// waiting for the job's events.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/transcode.h"
#include "media/transcode_internal.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/storage/storage.h"
#include "tests/mf/test_support.h"

namespace ori {

namespace fs = std::filesystem;
using testing::TempDir;

// A clock that moves on by `step` on every reading and never sleeps for real.
class StepClock final : public Clock {
public:
    explicit StepClock(duration step) : step_(step) {}
    time_point now() override { return t_ += step_; }
    void sleep_for(duration d) override { t_ += d; }

private:
    duration step_;
    time_point t_{};
};

class TranscodeJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.set_app_config_dir(root / "config");
        shell.set_app_local_data_dir(root / "local");
        app.shell = &shell;
        gallery = root.path() / "local" / "wallpapers";
        backup = root.path() / "local" / "backup";
        fs::create_directories(gallery);
        transcode_running = false;
        transcode_cancel = false;
        migration_running = false;
        set_rename_function_for_testing(nullptr);
        testing::ensure_mf_started();  // for the steps this thread calls directly
    }
    void TearDown() override { set_rename_function_for_testing(nullptr); }

    std::vector<shell::testing::RecordedEvent> events(const std::string& name) {
        std::vector<shell::testing::RecordedEvent> out;
        for (auto& e : shell.events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    nlohmann::json wait_done() {
        for (int i = 0; i < 1200; ++i) {
            auto done = events("transcode:done");
            if (!done.empty()) return nlohmann::json::parse(done.front().payload);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no transcode:done";
        return {};
    }
    std::size_t frames_of(const fs::path& p) {
        testing::ensure_mf_started();
        return testing::decode_all(p).frames.size();
    }

    TempDir root;
    shell::testing::HeadlessShell shell;
    App app;
    fs::path gallery, backup;
};

}  // namespace ori
