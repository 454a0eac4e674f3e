// The default-folder clean-up, the asset-scope extension and the path helpers of the migration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "tests/storage/fakes.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using test_support::FakeVolumes;
using test_support::TempDir;

// Tests the clean-up of the default folders under the local data dir, the widening of the asset
// scope to a custom storage root, the migrate-result JSON and the path helpers. The fixture points
// a HeadlessShell's config and local data dirs into a temp dir and wires an App to it and to
// FakeVolumes. Tests pick the custom root by saving settings, then call delete_default_dirs and
// check its error text and which files survive. The shared migration flag and the storage file ops
// are global, so SetUp and TearDown put them back for every test. write_file creates any missing
// parent folders before writing the bytes.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class CleanUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        local = tmp.path() / "local";
        fs::create_directories(local);
        shell.set_app_config_dir(tmp.path() / "config");
        shell.set_app_local_data_dir(local);
        app = App{&shell, nullptr, nullptr, &volumes};
        // migration_running is process-wide; a test that left it true would make every later
        // clean-up refuse.
        migration_running.store(false);
    }
    void TearDown() override {
        // The injected remove_all captures a test's locals by reference, so it must not outlive
        // that test.
        set_storage_file_ops({});
        migration_running.store(false);
    }

    // nullopt stands for no custom root at all.
    void set_root(std::optional<std::string> root) {
        Settings settings;
        settings.storageRoot = std::move(root);
        ASSERT_TRUE(save_settings(app, settings));
    }

    // What a migration away from the default root can leave behind when deleting the old folders
    // failed half-way: side files, and the backup folder's sources.
    void make_default_folders() {
        write_file(local / "wallpapers" / ".thumbs" / "a.mp4.jpg", "a");
        write_file(local / "backup" / "b.mp4", "b");
    }

    TempDir tmp;
    shell::testing::HeadlessShell shell;
    FakeVolumes volumes;
    App app;
    fs::path local;
};

TEST_F(CleanUpTest, RefusedWhileTheDefaultRootIsInUse) {
    const std::string refusal = "当前实际使用的是默认存储位置（未配置自定义位置，或其磁盘未接入），不能清理";
    // Different text for the local folder; the refusal below shows the comparison folds ASCII case
    // and treats it as the default root.
    fs::create_directories(tmp.path() / "LOCAL");  // the default root spelt in other case
    const std::optional<std::string> roots[] = {
        std::nullopt,                             // no custom root
        (tmp.path() / "unplugged").string(),      // its disk is not connected
        (tmp.path() / "LOCAL").string(),          // the default root itself
    };
    make_default_folders();
    // Nothing is deleted on any refusal, so the folders made once serve every root.
    for (const auto& root : roots) {
        set_root(root);
        const auto answer = delete_default_dirs(app);
        ASSERT_FALSE(answer.has_value()) << root.value_or("none");
        EXPECT_EQ(answer.error(), refusal);
        EXPECT_TRUE(fs::exists(local / "wallpapers" / ".thumbs" / "a.mp4.jpg"));
        EXPECT_TRUE(fs::exists(local / "backup" / "b.mp4"));
    }
}

TEST_F(CleanUpTest, RefusedDuringAMigration) {
    fs::create_directories(tmp.path() / "custom");
    set_root((tmp.path() / "custom").string());
    make_default_folders();
    migration_running.store(true);
    const auto answer = delete_default_dirs(app);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "正在迁移存储位置，请稍候");
    EXPECT_TRUE(fs::exists(local / "wallpapers"));
}

TEST_F(CleanUpTest, RemovesWhatExistsAndReportsEveryFailure) {
    const fs::path custom = tmp.path() / "custom";
    fs::create_directories(custom);
    set_root(custom.string());

    // Only backup there: it goes, the missing gallery folder is skipped.
    write_file(local / "backup" / "b.mp4", "b");
    // Only backup exists: it is removed, the absent wallpapers folder counts as no failure, and
    // local itself stays.
    ASSERT_TRUE(delete_default_dirs(app));
    EXPECT_FALSE(fs::exists(local / "backup"));
    EXPECT_TRUE(fs::exists(local));
    // Nothing there at all: still fine.
    ASSERT_TRUE(delete_default_dirs(app));

    // failing lists the folder names whose removal reports EACCES (os error 13); with two, the
    // messages are joined with a separator in wallpapers-then-backup order.
    struct Case {
        std::vector<std::string> failing;
        std::string expected;
    } cases[] = {
        {{"wallpapers"}, fmt::format("部分目录删除失败：{}：Permission denied (os error 13)", (local / "wallpapers").string())},
        {{"wallpapers", "backup"},
         fmt::format("部分目录删除失败：{}：Permission denied (os error 13)；{}：Permission denied (os error 13)",
                     (local / "wallpapers").string(), (local / "backup").string())},
    };
    for (const auto& c : cases) {
        make_default_folders();
        // Fails only for a path exactly equal to local/name and removes anything else for real.
        set_storage_file_ops({.remove_all = [&](const fs::path& path, std::error_code& ec) {
            for (const auto& name : c.failing)
                if (path == local / name) {
                    ec.assign(EACCES, std::generic_category());
                    return;
                }
            fs::remove_all(path, ec);
        }});
        const auto answer = delete_default_dirs(app);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.expected);
        // The other folder is still removed; the failed ones keep their content.
        EXPECT_EQ(fs::exists(local / "backup"), c.failing.size() == 2);
        EXPECT_TRUE(fs::exists(local / "wallpapers" / ".thumbs" / "a.mp4.jpg"));
        EXPECT_TRUE(fs::exists(custom));
    }
}

TEST_F(CleanUpTest, CustomRootIsAddedToTheAssetScope) {
    const fs::path custom = tmp.path() / "custom";
    write_file(custom / "wallpapers" / "a.mp4", "a");
    write_file(custom / "other.png", "p");
    ASSERT_FALSE(shell.asset_path_allowed(custom / "wallpapers" / "a.mp4"));

    // A root that does not exist must widen nothing and print nothing.
    set_root((tmp.path() / "unplugged").string());
    testing::internal::CaptureStdout();
    allow_storage_root_access(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    set_root(custom.string());
    allow_storage_root_access(app);
    // Both a gallery file and a file directly in the root are allowed, so the whole root is in
    // scope.
    EXPECT_TRUE(shell.asset_path_allowed(custom / "wallpapers" / "a.mp4"));
    EXPECT_TRUE(shell.asset_path_allowed(custom / "other.png"));
}

TEST(MigrateResultJson, WarningIsAStringOrNull) {
    // An empty warning gives null; a quote and a backslash in the text come out escaped as \" and
    // \\.
    EXPECT_EQ(serialize_migrate_result({}), R"({"warning":null})");
    EXPECT_EQ(serialize_migrate_result({"旧目录 \"C:\\x\" 删除失败"}), R"({"warning":"旧目录 \"C:\\x\" 删除失败"})");
}

TEST(PathHelpers, CompareTextWithAsciiCaseFolded) {
    // Built from the platform separator so that the same cases hold on every platform.
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    struct Case {
        std::string a, b;
        // equal is text equality with ASCII case folded; within is true when b equals a or lies
        // under a past a separator, so walls2 and the parent /media are not within /media/walls,
        // while a doubled separator still is.
        bool equal, within;
    } cases[] = {
        {"/Media/Walls", "/media/walls", true, true},
        {"/media/walls", "/MEDIA/walls" + sep + "a.mp4", false, true},
        {"/media/walls", "/media/walls2", false, false},
        {"/media/walls", "/media", false, false},
        {"/media/walls", "/media/walls" + sep + sep + "a", false, true},
        {"/médiä", "/MÉDIÄ", false, false},  // only ASCII letters fold
        {"C:\\Media", "c:\\media\\a", false, sep == "\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_equal_ignore_case(c.a, c.b), c.equal) << c.a << " | " << c.b;
        EXPECT_EQ(path_within_or_equal(c.a, c.b), c.within) << c.a << " | " << c.b;
    }
}

TEST(PathHelpers, MissingOrEmptyAndTotals) {
    TempDir tmp;
    const fs::path root = tmp.path();
    // A missing folder counts as empty, a regular file does not, and a single dot-file makes a
    // folder non-empty.
    EXPECT_TRUE(is_missing_or_empty_dir(root / "missing"));
    fs::create_directories(root / "empty");
    EXPECT_TRUE(is_missing_or_empty_dir(root / "empty"));
    write_file(root / "file", "x");
    EXPECT_FALSE(is_missing_or_empty_dir(root / "file"));
    fs::create_directories(root / "hidden");
    write_file(root / "hidden" / ".keep", "");
    EXPECT_FALSE(is_missing_or_empty_dir(root / "hidden"));

    // Regular files count, links are followed, anything else is ignored.
    const fs::path tree = root / "tree";
    write_file(tree / "a", std::string(10, 'a'));
    write_file(tree / "sub" / "b", std::string(20, 'b'));
    write_file(tree / "sub" / "deeper" / "c", "");
    write_file(root / "outside" / "d", std::string(5, 'd'));
    fs::create_symlink(root / "file", tree / "link-to-file");
    fs::create_directory_symlink(root / "outside", tree / "link-to-dir");
    fs::create_symlink(root / "nowhere", tree / "dangling");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    // Counted files: a (10 bytes), sub/b (20), sub/deeper/c (0), link-to-file to file (1) and
    // link-to-dir to outside/d (5), which makes 5 files and 36 bytes; the dangling link and the
    // fifo add nothing.
    EXPECT_EQ(dir_totals(tree), (std::pair<std::uint64_t, std::uint64_t>{5, 10 + 20 + 0 + 1 + 5}));
    // A folder that does not exist gives zero files and zero bytes instead of an error.
    EXPECT_EQ(dir_totals(root / "missing"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace ori
