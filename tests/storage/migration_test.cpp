// The storage migration against real folders (the fixture checks after every test that each media
// file it made is still whole in the root that the settings name).
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "media/transcode.h"
#include "platform/shell/testing/headless_shell.h"
#include "platform/win32/simulated/real_volumes.h"
#include "src/common/small_file.h"
#include "src/gallery/gallery.h"
#include "src/lib/commands.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"
#include "tests/storage/storage_fixture.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeClock;
using test_support::FakeVolumes;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::Progress;
using test_support::read_file;
using test_support::write_file;
using MigrationTest = test_support::StorageTest;

// ---- refusals ----

// Each condition is added on top of the later ones: the answer must always be the newest
// (earliest in the order), so the checks run in the fixed order and end the call at the first.
TEST_F(MigrationTest, RefusalsComeInTheirOrder) {
    seed_gallery();
    write_file(target / "wallpapers" / "x.mp4", "x");  // target not free
    struct Step {
        const char* expected;
        std::function<void()> apply;
    };
    const fs::path missing = tmp.path() / "missing";
    fs::path to = target;
    const std::vector<Step> steps = {
        {"目标位置下已存在非空的 wallpapers 文件夹，请先清空该文件夹或换个位置", [] {}},
        {"系统正在后台处理视频信息，请稍后再试", [] { meta_scan_running.store(true); }},
        {"正在导入素材，请等待完成后再更改存储位置", [] { import_running.store(true); }},
        {"正在优化视频，请等待完成后再更改存储位置", [] { transcode_running.store(true); }},
        {"请先关闭所有屏幕的动态壁纸，再更改存储位置",
         [&] { ASSERT_TRUE(shell.build_window({.label = "wallpaper-0", .page = "wallpaper.html"})); }},
        {"目标位置不在本地固定磁盘上（U 盘/网络盘等拔出或断开后壁纸将无法使用），请选择本地磁盘",
         [&] { volumes.type = win32::DRIVE_REMOVABLE; }},
        {"目标位置不是有效目录", [&] { to = missing; }},
    };
    for (const auto& step : steps) {
        step.apply();
        const auto answer = migrate(to);
        ASSERT_FALSE(answer.has_value()) << step.expected;
        EXPECT_EQ(answer.error(), step.expected);
        EXPECT_FALSE(migration_running.load()) << "a refusal must give the claim back";
    }
    // The claim of a running migration belongs to it: refused, and the flag stays set.
    migration_running.store(true);
    const auto answer = migrate(to);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "已有迁移任务进行中");
    EXPECT_TRUE(migration_running.load());
    migration_running.store(false);

    EXPECT_EQ(read_file(target / "wallpapers" / "x.mp4"), "x");
    EXPECT_FALSE(fs::exists(target / "backup"));
    EXPECT_TRUE(progress_events().empty());
}

TEST_F(MigrationTest, TargetThatIsAFileIsNoDirectory) {
    write_file(tmp.path() / "file", "f");
    const auto answer = migrate(tmp.path() / "file");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "目标位置不是有效目录");
}

TEST_F(MigrationTest, OnlyFixedDisksAreAccepted) {
    seed_gallery();
    for (unsigned type : {win32::DRIVE_UNKNOWN, win32::DRIVE_NO_ROOT_DIR, win32::DRIVE_REMOVABLE, win32::DRIVE_REMOTE,
                          win32::DRIVE_CDROM, win32::DRIVE_RAMDISK}) {
        volumes.type = type;
        const auto answer = migrate(target);
        ASSERT_FALSE(answer.has_value()) << type;
        EXPECT_THAT(answer.error(), StartsWith("目标位置不在本地固定磁盘上")) << type;
    }
    // A path on no volume at all has no root.
    volumes.type = win32::DRIVE_FIXED;
    volumes.root.clear();
    const auto answer = migrate(target);
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), StartsWith("目标位置不在本地固定磁盘上"));
    expect_target_untouched();
}

// The real volume layer of this machine: shared memory is a RAM disk.
TEST_F(MigrationTest, RealVolumesRefuseATmpfsTarget) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    win32::sim::RealVolumes real;
    if (real.get_drive_type(real.drive_root("/dev/shm")) != win32::DRIVE_RAMDISK) GTEST_SKIP() << "/dev/shm is no tmpfs";
    std::string pattern = "/dev/shm/ori-storage-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    app.volumes = &real;
    seed_gallery();
    const auto answer = migrate(pattern);
    EXPECT_FALSE(answer.has_value());
    if (!answer) {
        EXPECT_THAT(answer.error(), StartsWith("目标位置不在本地固定磁盘上"));
    }
    EXPECT_FALSE(fs::exists(fs::path(pattern) / "wallpapers"));
    fs::remove_all(pattern);
}

TEST_F(MigrationTest, SamePlaceAndNestingAreRefused) {
    const fs::path custom = tmp.path() / "Custom";
    use_custom_root(custom);
    seed_gallery();
    fs::create_directories(custom / "wallpapers" / "inner");
    fs::create_directories(custom / "backup" / "inner");
    struct Case {
        fs::path to;
        const char* expected;
    } cases[] = {
        {custom, "目标位置与当前存储位置相同"},
        {tmp.path(), "目标位置不能与当前存储目录互相嵌套"},          // parent of the root
        {custom / "wallpapers", "目标位置不能与当前存储目录互相嵌套"},  // the gallery itself
        {custom / "wallpapers" / "inner", "目标位置不能与当前存储目录互相嵌套"},
        {custom / "backup" / "inner", "目标位置不能与当前存储目录互相嵌套"},
    };
    for (const auto& c : cases) {
        const auto answer = migrate(c.to);
        ASSERT_FALSE(answer.has_value()) << c.to;
        EXPECT_EQ(answer.error(), c.expected) << c.to;
    }
    EXPECT_EQ(settings_root(), custom);
}

TEST_F(MigrationTest, TargetFoldersMustBeMissingOrEmpty) {
    seed_gallery();
    fs::create_directories(target / "wallpapers");  // empty: fine
    write_file(target / "backup" / "keep.txt", "user's");
    auto answer = migrate(target);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "目标位置下已存在非空的 backup 文件夹，请先清空该文件夹或换个位置");
    EXPECT_EQ(read_file(target / "backup" / "keep.txt"), "user's");

    // A file where the folder would go cannot be listed, so it is not free either.
    fs::remove_all(target / "backup");
    write_file(target / "backup", "a file");
    answer = migrate(target);
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), HasSubstr("backup"));

    fs::remove(target / "backup");
    answer = migrate(target);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), target);
}

TEST_F(MigrationTest, NotEnoughFreeSpaceIsRefusedBeforeAnyCopy) {
    seed_gallery();
    volumes.free_bytes = 1000;
    const auto answer = migrate(target);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "目标磁盘剩余空间不足：需要约 0.13 GB（含安全余量），当前可用约 0.00 GB");
    expect_target_untouched();
    EXPECT_TRUE(progress_events().empty());
}

TEST(CheckFreeSpace, NeedsTheBytesPlusTheMargin) {
    FakeVolumes volumes;
    volumes.root = "/vol";
    App app{nullptr, nullptr, nullptr, &volumes};
    volumes.free_bytes = 10'100'000'000;
    auto answer = check_free_space(app, "/vol/t", 10'000'000'000);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "目标磁盘剩余空间不足：需要约 10.13 GB（含安全余量），当前可用约 10.10 GB");
    EXPECT_EQ(volumes.asked_free_space, std::vector<fs::path>{"/vol"});

    volumes.free_bytes = 10'000'000'000 + 134'217'728;  // exactly enough
    EXPECT_TRUE(check_free_space(app, "/vol/t", 10'000'000'000));
    volumes.free_bytes -= 1;
    EXPECT_FALSE(check_free_space(app, "/vol/t", 10'000'000'000));

    volumes.free_space_error = "设备未就绪。 (os error 21)";
    answer = check_free_space(app, "/vol/t", 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "查询磁盘剩余空间失败: 设备未就绪。 (os error 21)");
}

// ---- the back-fill wait ----

TEST_F(MigrationTest, BackfillEndingWithinTheWaitLetsTheMigrationGoOn) {
    seed_gallery();
    meta_scan_running.store(true);
    clock.on_sleep = [](FakeClock::duration elapsed) {
        if (elapsed >= 3s) meta_scan_running.store(false);
    };
    const auto answer = migrate(target);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(clock.slept(), 3s);
    EXPECT_EQ(clock.sleeps(), 15);  // polled every 200 ms
    EXPECT_EQ(settings_root(), target);
}

TEST_F(MigrationTest, BackfillRunningPastTheWaitRefuses) {
    seed_gallery();
    meta_scan_running.store(true);
    const auto answer = migrate(target);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "系统正在后台处理视频信息，请稍后再试");
    EXPECT_EQ(clock.slept(), 15s);
    expect_target_untouched();
    EXPECT_EQ(settings_root(), local);
}

// ---- successful moves ----

TEST_F(MigrationTest, EmptyGalleryMovesWithOneEvent) {
    testing::internal::CaptureStdout();
    const auto answer = migrate(target);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(serialize_migrate_result(*answer), R"({"warning":null})");
    EXPECT_EQ(progress_events(), (std::vector<Progress>{{0, 0}}));
    EXPECT_TRUE(fs::is_directory(target / "wallpapers") && fs::is_empty(target / "wallpapers"));
    EXPECT_TRUE(fs::is_directory(target / "backup") && fs::is_empty(target / "backup"));
    EXPECT_EQ(settings_root(), target);
    EXPECT_THAT(out, HasSubstr(fmt::format("[storage] 迁移完成：0 个文件 / 0.00 GB → {}\n", target.string())));
    // The old (default) folders are gone.
    EXPECT_FALSE(fs::exists(local / "wallpapers"));
    EXPECT_FALSE(fs::exists(local / "backup"));
}

TEST_F(MigrationTest, MovesEverythingSwitchesAndCleansUp) {
    seed_gallery();
    {
        Settings settings = load_settings_locked(app);
        settings.wallpaperAssignments["wallpaper-0"] = (local / "wallpapers" / "a.mp4").string();
        settings.wallpaperAssignments["wallpaper-1"] = "/elsewhere/x.mp4";
        ASSERT_TRUE(save_settings(app, settings));
    }
    // Reached through a link, the target is recorded in its canonical form.
    fs::create_directory_symlink(target, tmp.path() / "link");
    testing::internal::CaptureStdout();
    const auto answer = migrate(tmp.path() / "link");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->warning.has_value());

    const Settings settings = load_settings_locked(app);
    EXPECT_EQ(settings.storageRoot, target.string());
    EXPECT_EQ(settings.wallpaperAssignments, (std::map<std::string, std::string>{{"wallpaper-1", "/elsewhere/x.mp4"}}));
    EXPECT_FALSE(fs::exists(local / "wallpapers"));
    EXPECT_FALSE(fs::exists(local / "backup"));
    EXPECT_TRUE(shell.asset_path_allowed(target / "wallpapers" / "a.mp4"));
    EXPECT_THAT(out, HasSubstr(fmt::format("[storage] 迁移完成：5 个文件 / 0.00 GB → {}\n", target.string())));

    const auto events = progress_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Progress{0, 3000 + 500 + 4 + 60 + 700}));
}

// Progress goes out after a file when 100 ms have passed since the last event, and no final
// event is added.
TEST_F(MigrationTest, ProgressIsThrottledPerFile) {
    for (int i = 0; i < 5; ++i) seed(fmt::format("wallpapers/{}.mp4", i), std::string(100, 'v'));
    fs::remove_all(local / "backup");
    set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        clock.advance(60ms);
    }});
    const auto answer = migrate(target);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(progress_events(), (std::vector<Progress>{{0, 500}, {200, 500}, {400, 500}}));
}

// ---- failures after the checks ----

TEST_F(MigrationTest, CopyFailureRemovesTheHalfMadeCopy) {
    seed_gallery();
    const Settings before = load_settings_locked(app);
    // The n-th file copy fails: the first, one in the middle, and one of the backup folder.
    for (int failing : {1, 3, 5}) {
        int copies = 0;
        fs::path failed;
        set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
            if (++copies == failing) {
                failed = from;
                ec.assign(EIO, std::generic_category());
                return;
            }
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        }});
        const auto answer = migrate(target);
        ASSERT_FALSE(answer.has_value()) << failing;
        EXPECT_EQ(answer.error(), fmt::format("复制失败：复制 {} 失败: Input/output error (os error 5)。已中止，原目录未做任何改动",
                                              failed.string()));
        expect_target_untouched();
        EXPECT_EQ(load_settings_locked(app), before);
    }
    EXPECT_TRUE(fs::exists(local / "backup" / "old.mp4"));
}

TEST_F(MigrationTest, VerificationMismatchRemovesTheCopy) {
    seed_gallery();
    struct Case {
        const char* longer;   // a copy one byte longer than its source
        const char* shorter;  // and one a byte shorter: the sums still agree
        const char* expected;
    } cases[] = {
        {"wallpapers/a.mp4", "", "复制结果与原目录不一致（壁纸目录校验失败）。已中止，原目录未做任何改动"},
        {"backup/old.mp4", "", "复制结果与原目录不一致（备份目录校验失败）。已中止，原目录未做任何改动"},
        {"wallpapers/a.mp4", "wallpapers/b.jpg", "复制结果与原目录不一致（壁纸目录校验失败）。已中止，原目录未做任何改动"},
    };
    for (const auto& c : cases) {
        set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (from == local / c.longer) std::ofstream(to, std::ios::app) << '!';
            if (*c.shorter && from == local / c.shorter) fs::resize_file(to, fs::file_size(to) - 1);
        }});
        const auto answer = migrate(target);
        ASSERT_FALSE(answer.has_value()) << c.longer << c.shorter;
        EXPECT_EQ(answer.error(), c.expected);
        expect_target_untouched();
        EXPECT_EQ(settings_root(), local);
    }
}

TEST_F(MigrationTest, FailedSettingsSaveKeepsTheCopiesAndTheOldRoot) {
    seed_gallery();
    // Another program holds the settings writers' lock for longer than a save waits.
    fs::create_directories(config);
    auto held = FileLock::acquire(config / "settings.json.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held && held->held());
    const auto answer = migrate(target);
    *held = FileLock();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "配置文件正被其他程序写入，请稍后再试");
    EXPECT_EQ(settings_root(), local);
    // The verified copies stay; the old folders are untouched.
    for (const auto& [relative, content] : media) EXPECT_EQ(read_file(target / relative), content) << relative;
    EXPECT_FALSE(shell.asset_path_allowed(target / "wallpapers" / "a.mp4"));

    // Trying the same target again meets the copies it left.
    const auto again = migrate(target);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "目标位置下已存在非空的 wallpapers 文件夹，请先清空该文件夹或换个位置");
}

TEST_F(MigrationTest, OldFolderThatCannotBeDeletedGivesTheWarning) {
    struct Case {
        std::vector<std::string> failing;
    } cases[] = {{{"backup"}}, {{"wallpapers", "backup"}}, {{"wallpapers"}}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.failing, ", ")));
        // Each round moves from the default root to a fresh target.
        const fs::path to = tmp.path() / fmt::format("target-{}", i);
        fs::create_directories(to);
        ASSERT_TRUE(save_settings(app, Settings{}));
        media.clear();
        seed_gallery();
        set_storage_file_ops({.remove = [&](const fs::path& path, std::error_code& ec) {
            for (const auto& name : c.failing)
                if (path == local / name) {
                    ec.assign(EBUSY, std::generic_category());
                    return;
                }
            fs::remove(path, ec);
        }});
        const auto answer = migrate(to);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        ASSERT_TRUE(answer->warning.has_value());
        std::vector<std::string> warnings;
        for (const auto& name : c.failing)
            warnings.push_back(fmt::format("旧目录 {} 删除失败（Device or resource busy (os error 16)），可稍后在设置页手动清理",
                                           (local / name).string()));
        EXPECT_EQ(*answer->warning, fmt::format("{}", fmt::join(warnings, "；")));
        EXPECT_EQ(settings_root(), to);
        EXPECT_EQ(serialize_migrate_result(*answer), nlohmann::json({{"warning", *answer->warning}}).dump());
        set_storage_file_ops({});
        fs::remove_all(local / "wallpapers");
        fs::remove_all(local / "backup");
    }
}

// A second request while one copies is refused at once; the first one still ends normally.
TEST_F(MigrationTest, SecondMigrationWhileOneRuns) {
    seed_gallery();
    std::promise<void> copying, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (first.exchange(false)) {
            copying.set_value();
            released.wait();
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }});
    auto running = std::async(std::launch::async, [&] { return migrate(target); });
    copying.get_future().wait();
    const fs::path other = tmp.path() / "other";
    fs::create_directories(other);
    const auto second = storage_migration_task(app, other.string());
    release.set_value();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "已有迁移任务进行中");
    const auto answer = running.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(migration_running.load());
    EXPECT_EQ(settings_root(), target);
    EXPECT_TRUE(fs::is_empty(other));
}

}  // namespace
}  // namespace ori
