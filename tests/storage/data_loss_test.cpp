// Ways an unlucky user lost media with the storage code: the clean-up of the default folders, a
// missing disk, links on the way to a root, a full disk. Each case ends (in the fixture) with every
// media file whole in the root that the settings name.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tests/storage/scratch_disk.h"
#include "tests/storage/storage_fixture.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::ScratchDisk;
using test_support::write_file;

class DataLossTest : public test_support::StorageTest {
protected:
    // The default root reached through a link, as /home is a link to /var/home on some systems.
    void use_linked_default_root() {
        fs::create_directories(tmp.path() / "var-home");
        fs::create_directory_symlink(tmp.path() / "var-home", tmp.path() / "home");
        local = tmp.path() / "home" / "local";
        fs::create_directories(local);
        shell.set_app_local_data_dir(local);
    }

    // The settings name `root` as the custom root, and the test's media live there.
    void name_custom_root(const fs::path& root) {
        Settings settings;
        settings.storageRoot = root.string();
        ASSERT_TRUE(save_settings(app, settings));
    }

    // A scratch disk that outlives the fixture's final check of the media.
    ScratchDisk& scratch_disk(ScratchDisk::Kind kind, std::uint64_t bytes) { return disk.emplace(kind, bytes); }

    // The custom root in a folder of an ext4 disk of its own, holding the test's gallery; empty
    // when no disk can be mounted here.
    fs::path custom_root_on_a_disk() {
        ScratchDisk& made = scratch_disk(ScratchDisk::ext4, 64 << 20);
        if (!made.mounted()) return {};
        const fs::path custom = made.path() / "walls";
        fs::create_directories(custom);
        name_custom_root(custom);
        seed_gallery();
        return custom;
    }

    std::map<std::string, std::string> media_under(const fs::path& root) {
        std::map<std::string, std::string> found;
        for (const auto& [relative, content] : media)
            if (fs::exists(root / relative)) found[relative] = test_support::read_file(root / relative);
        return found;
    }

    std::optional<ScratchDisk> disk;
};

// Migrated away, then into a folder under the default root's gallery or backup folder: the
// clean-up of the default folders would delete the storage in use.
TEST_F(DataLossTest, CleanUpKeepsAStorageMovedIntoTheDefaultFolders) {
    const std::string refused = "与当前存储位置重叠，清理会删除正在使用的文件，已取消";
    for (const char* inside : {"wallpapers", "backup/new"}) {
        SCOPED_TRACE(inside);
        ASSERT_TRUE(save_settings(app, Settings{}));
        fs::remove_all(local);
        media.clear();
        seed_gallery();
        const fs::path away = tmp.path() / "away";
        fs::remove_all(away);
        fs::create_directories(away);
        ASSERT_TRUE(migrate(away).has_value());
        const fs::path back = local / inside;
        fs::create_directories(back);
        ASSERT_TRUE(migrate(back).has_value());
        ASSERT_EQ(settings_root(), back);

        const auto answer = delete_default_dirs(app);
        ASSERT_FALSE(answer.has_value());
        EXPECT_THAT(answer.error(), HasSubstr(refused));
        EXPECT_EQ(media_under(back), media);
    }
}

// The default root is reached through a link; moved away and back, the custom root is the default
// root's resolved path, another text for the same folder.
TEST_F(DataLossTest, CleanUpKnowsTheDefaultRootBehindALink) {
    use_linked_default_root();
    seed_gallery();
    const fs::path away = tmp.path() / "away";
    fs::create_directories(away);
    ASSERT_TRUE(migrate(away).has_value());
    ASSERT_TRUE(migrate(local).has_value());
    ASSERT_EQ(settings_root(), fs::canonical(local));
    ASSERT_NE(settings_root(), local);

    const auto answer = delete_default_dirs(app);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "当前实际使用的是默认存储位置（未配置自定义位置，或其磁盘未接入），不能清理");
    EXPECT_EQ(media_under(local), media);
}

// The storage in use mounted inside a default folder (a bind mount shows the same folder under a
// second path that no text comparison sees).
TEST_F(DataLossTest, CleanUpKeepsAStorageMountedInsideTheDefaultFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    const fs::path custom = tmp.path() / "custom";
    fs::create_directories(custom);
    name_custom_root(custom);
    seed_gallery();
    const fs::path mount_point = local / "backup" / "mnt";
    fs::create_directories(mount_point);
    if (::mount((custom / "wallpapers").c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    const auto answer = delete_default_dirs(app);
    ::umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), HasSubstr("与当前存储位置重叠"));
    EXPECT_TRUE(fs::exists(local / "backup"));
}

// The custom root's disk was pulled out for a while: an import then landed in the default gallery.
// With the disk back, the clean-up must not delete that file.
TEST_F(DataLossTest, CleanUpKeepsMediaImportedWhileTheDiskWasMissing) {
    const fs::path custom = custom_root_on_a_disk();
    if (custom.empty()) GTEST_SKIP() << disk->reason();
    write_file(local / "backup" / "left.mp4", "left behind by a move");

    disk->unmount();
    const fs::path picked = tmp.path() / "picked" / "holiday.png";
    write_file(picked, "imported meanwhile");
    testing::internal::CaptureStdout();
    auto imported = import_media_file(app, picked.string());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(imported.has_value()) << imported.error();
    ASSERT_EQ(fs::path(imported->path), local / "wallpapers" / "holiday.png");
    ASSERT_TRUE(disk->remount());

    const auto answer = delete_default_dirs(app);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              fmt::format("默认目录 {} 中还有 1 个媒体文件（可能是自定义存储位置未接入时导入的），为免丢失未做清理。"
                          "请先把需要的文件导入画廊或移走，再清理",
                          (local / "wallpapers").string()));
    EXPECT_EQ(test_support::read_file(local / "wallpapers" / "holiday.png"), "imported meanwhile");
    EXPECT_EQ(test_support::read_file(local / "backup" / "left.mp4"), "left behind by a move");  // nothing deleted
}

// With the custom root's disk missing, a move would carry the empty default gallery away and
// leave the library behind where the settings no longer point.
TEST_F(DataLossTest, MigrationRefusedWhileTheCustomDiskIsMissing) {
    const fs::path custom = custom_root_on_a_disk();
    if (custom.empty()) GTEST_SKIP() << disk->reason();

    disk->unmount();
    testing::internal::CaptureStdout();
    const auto answer = migrate(target);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(disk->remount());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), fmt::format("当前存储位置 {} 无法访问（磁盘可能未接入），请先接入该磁盘，再更改存储位置",
                                          custom.string()));
    EXPECT_EQ(settings_root(), custom);
    expect_target_untouched();
    EXPECT_TRUE(progress_events().empty());
}

// The old root's path holds a link: the text comparison sees no nesting, the folders do.
TEST_F(DataLossTest, NestingIsSeenThroughALinkOnTheOldRootsPath) {
    use_linked_default_root();
    seed_gallery();
    const fs::path real = fs::canonical(local);
    fs::create_directories(real / "wallpapers" / "inner");
    fs::create_directories(tmp.path() / "var-home" / "sibling");
    struct Case {
        fs::path to;
        const char* expected;
    } cases[] = {
        {real, "目标位置与当前存储位置相同"},
        {real / "wallpapers" / "inner", "目标位置不能与当前存储目录互相嵌套"},
        {real / "wallpapers", "目标位置不能与当前存储目录互相嵌套"},
        {tmp.path() / "var-home", "目标位置不能与当前存储目录互相嵌套"},  // holds the old folders
    };
    for (const auto& c : cases) {
        const auto answer = migrate(c.to);
        ASSERT_FALSE(answer.has_value()) << c.to;
        EXPECT_EQ(answer.error(), c.expected) << c.to;
    }
    EXPECT_FALSE(fs::exists(real / "wallpapers" / "inner" / "wallpapers"));
    EXPECT_EQ(settings_root(), local);
}

// A target disk that fills up during the copy (the free space looked fine when it was read).
TEST_F(DataLossTest, FullDiskDuringTheCopySaysSoAndRemovesTheCopy) {
    const ScratchDisk& small = scratch_disk(ScratchDisk::tmpfs, 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    for (int i = 0; i < 3; ++i) seed(fmt::format("wallpapers/clip-{}.mp4", i), std::string(600 * 1024, 'a' + i));
    const auto answer = migrate(small.path());
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), StartsWith("复制失败：复制 "));
    EXPECT_THAT(answer.error(),
                HasSubstr("失败: 目标磁盘空间不足: No space left on device (os error 28)。已中止，原目录未做任何改动"));
    EXPECT_FALSE(fs::exists(small.path() / "wallpapers"));
    EXPECT_FALSE(fs::exists(small.path() / "backup"));
    EXPECT_EQ(settings_root(), local);
}

// A link inside the gallery back to the gallery: the move ends, and copies everything once.
TEST_F(DataLossTest, LinkLoopInTheGalleryIsCopiedOnce) {
    seed_gallery();
    fs::create_directory_symlink(".", local / "wallpapers" / "loop");
    fs::create_directory_symlink("..", local / "wallpapers" / ".thumbs" / "up");
    const auto answer = migrate(target);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), target);
    EXPECT_EQ(dir_totals(target), (std::pair<std::uint64_t, std::uint64_t>{5, 3000 + 500 + 4 + 60 + 700}));
}

// Every reading of this clock is 60 ms later than the one before it.
class SixtyMsClock final : public Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_ += std::chrono::milliseconds(60);
    }
    void sleep_for(duration d) override {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    std::mutex mutex_;
    time_point now_{};
};

// Without a test's replacement of the file copy, files go a few at a time: every byte, each file's
// time (the gallery's order), and progress that only grows.
TEST_F(DataLossTest, ParallelCopyKeepsBytesTimesAndProgressOrder) {
    SixtyMsClock sixty_ms;
    app.clock = &sixty_ms;
    for (int i = 0; i < 120; ++i) {
        const std::string name = fmt::format("wallpapers/clip-{:03}.mp4", i);
        seed(name, std::string(static_cast<std::size_t>(i * 997), static_cast<char>('a' + i % 26)));
        seed(fmt::format("wallpapers/.thumbs/clip-{:03}.mp4.json", i), "{}");
        fs::last_write_time(local / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * (i + 1)));
    }
    std::map<std::string, fs::file_time_type> times;
    for (const auto& [relative, content] : media) times[relative] = fs::last_write_time(local / relative);
    const auto answer = migrate(target);
    app.clock = &clock;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    for (const auto& [relative, when] : times) EXPECT_EQ(fs::last_write_time(target / relative), when) << relative;
    const auto events = progress_events();
    ASSERT_GT(events.size(), 2u);
    const std::uint64_t total = events.front().total;
    EXPECT_EQ(events.front().copied, 0u);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_GE(events[i].copied, events[i - 1].copied);
        EXPECT_LE(events[i].copied, total);
        EXPECT_EQ(events[i].total, total);
    }
}

}  // namespace
}  // namespace ori
