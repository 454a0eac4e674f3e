#pragma once
// The storage tests' fixture: real folders under a fresh temporary folder, the headless shell, a
// volume layer and a clock of the test's own. Every test ends by checking that each media file
// it made (seed) is still whole in the root that the settings name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/transcode.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/gallery/gallery.h"
#include "src/lib/commands.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "tests/storage/fakes.h"

namespace ori::test_support {
namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Progress {
    std::uint64_t copied, total;
    bool operator==(const Progress&) const = default;
};

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        local = tmp.path() / "local";
        config = tmp.path() / "config";
        target = tmp.path() / "target";
        fs::create_directories(local);
        fs::create_directories(target);
        shell.set_app_config_dir(config);
        shell.set_app_local_data_dir(local);
        app = App{&shell, nullptr, nullptr, &volumes, &clock};
        reset_flags();
    }

    void TearDown() override {
        // However the test went, the media must be whole in the root the settings name.
        const fs::path root = settings_root();
        for (const auto& [relative, content] : media) {
            EXPECT_TRUE(fs::is_regular_file(root / relative)) << (root / relative);
            EXPECT_EQ(read_file(root / relative), content) << (root / relative);
        }
        EXPECT_FALSE(migration_running.load());
        reset_flags();
        set_storage_file_ops({});
    }

    static void reset_flags() {
        migration_running.store(false);
        transcode_running.store(false);
        import_running.store(false);
        meta_scan_running.store(false);
    }

    fs::path settings_root() {
        const Settings settings = load_settings_locked(app);
        return settings.storageRoot ? fs::path(*settings.storageRoot) : local;
    }

    // A media file under the root in use, remembered for the final check.
    void seed(const std::string& relative, const std::string& content) {
        write_file(settings_root() / relative, content);
        media[relative] = content;
    }

    void seed_gallery() {
        seed("wallpapers/a.mp4", std::string(3000, 'a'));
        seed("wallpapers/b.jpg", std::string(500, 'b'));
        seed("wallpapers/.thumbs/a.mp4.jpg", "jpeg");
        seed("wallpapers/.thumbs/a.mp4.json", R"({"width":1,"height":1,"fpsNum":30,"fpsDen":1,"durationMs":1})");
        seed("backup/old.mp4", std::string(700, 'o'));
    }

    void use_custom_root(const fs::path& root) {
        fs::create_directories(root);
        Settings settings;
        settings.storageRoot = root.string();
        ASSERT_TRUE(save_settings(app, settings));
    }

    Result<MigrateResult> migrate(const fs::path& to) { return run_storage_migration(app, to.string()); }

    std::vector<Progress> progress_events() {
        std::vector<Progress> out;
        for (const auto& event : shell.events()) {
            if (event.name != "migrate:progress") continue;
            EXPECT_FALSE(event.target.has_value());
            const auto json = nlohmann::json::parse(event.payload);
            out.push_back({json.at("copied").get<std::uint64_t>(), json.at("total").get<std::uint64_t>()});
        }
        return out;
    }

    // Nothing under the target but what the test put there.
    void expect_target_untouched() {
        EXPECT_FALSE(fs::exists(target / "wallpapers"));
        EXPECT_FALSE(fs::exists(target / "backup"));
    }

    TempDir tmp;
    shell::testing::HeadlessShell shell;
    FakeVolumes volumes;
    FakeClock clock;
    App app;
    fs::path local, config, target;
    std::map<std::string, std::string> media;
};

}  // namespace ori::test_support
