// Moves between real disks that go wrong the way disks and users do: a target that ignores letter
// case, a power cut after the answer, a link in the target to an old folder, files that arrive or
// change while the copy runs. After each, every media file is whole in the root that the settings
// name, or in the old root with a warning that says so (the fixture checks the first at the end).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tests/storage/scratch_disk.h"
#include "tests/storage/storage_fixture.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::read_file;
using test_support::ScratchDisk;
using test_support::write_file;

// Content that differs from file to file and from byte to byte (letters, so that a failure
// prints readably).
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>('a' + rng() % 26);
    return out;
}

class RealDisksTest : public test_support::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        volumes.real_roots = true;  // each disk is its own volume
    }

    void TearDown() override {
        StorageTest::TearDown();
        // The disks go after the fixture's check; the settings must not lead it to them then.
        media.clear();
    }

    // A disk of the test's own, kept until the fixture has checked the media.
    ScratchDisk* disk(ScratchDisk::Kind kind, std::uint64_t bytes = 64 << 20) {
        disks.emplace_back(std::make_unique<ScratchDisk>(kind, bytes));
        return disks.back()->mounted() ? disks.back().get() : nullptr;
    }

    std::string skip_reason() const { return disks.empty() ? "no disk" : disks.back()->reason(); }

    // The default root and the settings live on `home`, as they do on the system disk.
    void live_on(const ScratchDisk& home) {
        local = home.path() / "local";
        config = home.path() / "config";
        fs::create_directories(local);
        fs::create_directories(config);
        shell.set_app_config_dir(config);
        shell.set_app_local_data_dir(local);
    }

    // The gallery of the issue: videos with side files, images, and a backup folder.
    void seed_media(int videos) {
        for (int i = 0; i < videos; ++i) {
            const std::string name = fmt::format("clip-{:02}.mp4", i);
            seed("wallpapers/" + name, random_bytes(1000 + 997 * static_cast<std::size_t>(i), i));
            seed("wallpapers/.thumbs/" + name + ".jpg", random_bytes(300, 100 + i));
        }
        seed("wallpapers/photo.png", random_bytes(5000, 200));
        seed("backup/source.mp4", random_bytes(7000, 201));
    }

    std::vector<std::unique_ptr<ScratchDisk>> disks;
};

// exFAT takes Photo.jpg and photo.jpg for one name: the move must fail before anything is deleted,
// naming both files, whether their sizes differ or not.
TEST_F(RealDisksTest, CaseInsensitiveTargetRefusesNamesThatCollide) {
    ScratchDisk* exfat = disk(ScratchDisk::exfat);
    if (!exfat) GTEST_SKIP() << skip_reason();
    struct Case {
        const char* name;
        std::size_t upper_size, lower_size;
    } cases[] = {{"different sizes", 200'000, 123'456}, {"equal sizes", 50'000, 50'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media.clear();
        fs::remove_all(local);
        seed_media(3);
        seed("wallpapers/Photo.jpg", random_bytes(c.upper_size, 1));
        seed("wallpapers/photo.jpg", random_bytes(c.lower_size, 2));
        const auto answer = migrate(exfat->path());
        ASSERT_FALSE(answer.has_value());
        EXPECT_THAT(answer.error(), AllOf(StartsWith("复制失败：复制 "), HasSubstr("目标磁盘不区分文件名的大小写"),
                                          HasSubstr((local / "wallpapers" / "Photo.jpg").string()),
                                          HasSubstr((local / "wallpapers" / "photo.jpg").string()),
                                          EndsWith("。已中止，原目录未做任何改动")));
        EXPECT_EQ(settings_root(), local);
        EXPECT_FALSE(fs::exists(exfat->path() / "wallpapers"));
        EXPECT_FALSE(fs::exists(exfat->path() / "backup"));
        EXPECT_TRUE(fs::is_empty(exfat->path()));  // no mark of an unfinished move either
        for (const auto& [relative, content] : media) EXPECT_EQ(read_file(local / relative), content) << relative;
    }

    // With one of them renamed the move goes through, every byte on the exFAT disk.
    fs::rename(local / "wallpapers" / "photo.jpg", local / "wallpapers" / "photo-2.jpg");
    media["wallpapers/photo-2.jpg"] = media.at("wallpapers/photo.jpg");
    media.erase("wallpapers/photo.jpg");
    const auto answer = migrate(exfat->path());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->warning.has_value());
    EXPECT_EQ(settings_root(), exfat->path());
    EXPECT_FALSE(fs::exists(local / "wallpapers"));
}

// The answer came, then the power went: the copies and the settings' switch must be on disk by
// then, whichever disk loses what it held in memory.
TEST_F(RealDisksTest, PowerCutAfterTheMoveLosesNothing) {
    struct Case {
        const char* name;
        bool sync_old, cut_old, cut_new;
    } cases[] = {
        {"new disk cut after the old one was synced", true, false, true},
        {"old disk cut (settings and the old folders)", false, true, false},
        {"both cut", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDisk* a = disk(ScratchDisk::ext4);
        ScratchDisk* b = disk(ScratchDisk::ext4);
        if (!a || !b) GTEST_SKIP() << skip_reason();
        live_on(*a);
        media.clear();
        seed_media(20);  // 22 files in all, as in the report
        ASSERT_TRUE(a->sync());  // the gallery was on disk long before the move

        const auto answer = migrate(b->path());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_FALSE(answer->warning.has_value());
        if (c.sync_old) ASSERT_TRUE(a->sync());
        if (c.cut_old) ASSERT_TRUE(a->power_cut());
        if (c.cut_new) ASSERT_TRUE(b->power_cut());
        a->unmount();
        b->unmount();
        ASSERT_TRUE(a->remount());
        ASSERT_TRUE(b->remount());

        EXPECT_EQ(settings_root(), b->path());
        for (const auto& [relative, content] : media) {
            EXPECT_EQ(fs::file_size(b->path() / relative), content.size()) << relative;
            EXPECT_EQ(read_file(b->path() / relative), content) << relative;
        }
        EXPECT_FALSE(fs::exists(b->path() / ".oriselle-move-unfinished"));
        media.clear();
    }
}

// A link in the target that leads to an old folder (or into one, or to what holds them): the
// gallery would be copied into the old backup folder and deleted with it.
TEST_F(RealDisksTest, LinkInTheTargetToAnOldFolderIsRefused) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    seed_media(4);
    fs::remove_all(local / "backup");
    media.erase("backup/source.mp4");
    fs::create_directories(local / "backup");  // empty, as usual
    const fs::path target = b->path() / "walls";
    fs::create_directories(target);
    struct Case {
        const char* link;
        fs::path to;
        const char* expected;
    } cases[] = {
        {"wallpapers", local / "backup", "目标位置下的 wallpapers 文件夹"},
        {"backup", local / "wallpapers", "目标位置下的 backup 文件夹"},
        {"wallpapers", local / "wallpapers" / ".thumbs", "目标位置下的 wallpapers 文件夹"},
        {"backup", local, "目标位置下的 backup 文件夹"},
        {"wallpapers", local / "wallpapers", "目标位置与当前存储位置相同"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to.string());
        fs::create_directory_symlink(c.to, target / c.link);
        const auto answer = migrate(target);
        ASSERT_FALSE(answer.has_value());
        EXPECT_THAT(answer.error(), StartsWith(c.expected));
        EXPECT_TRUE(fs::is_symlink(target / c.link));
        EXPECT_TRUE(fs::is_empty(local / "backup"));
        EXPECT_EQ(settings_root(), local);
        fs::remove(target / c.link);
    }
    EXPECT_TRUE(fs::is_empty(target));
}

// While the copy runs a file arrives in the gallery, another is changed after its copy was made,
// a third is replaced, and a fourth is written to while it is read. None of them may go: they
// stay in the old folder, and the warning names them.
TEST_F(RealDisksTest, FilesThatArriveOrChangeDuringTheCopyStayWithAWarning) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    for (int i = 0; i < 1500; ++i)
        seed(fmt::format("wallpapers/clip-{:04}.mp4", i), random_bytes(200 + static_cast<std::size_t>(i % 50), i));
    const fs::path ow = local / "wallpapers";
    std::vector<fs::path> copied;
    std::map<std::string, std::string> stays;  // name in the old gallery -> what it holds at the end
    const auto change = [&](const fs::path& file, const std::string& more) {
        std::ofstream(file, std::ios::app | std::ios::binary) << more;
        stays[file.filename().string()] = read_file(file);
    };
    set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::copy_file(from, to, ec);
        copied.push_back(from);
        if (copied.size() == 1075) {
            write_file(ow / "late.mp4", "arrived during the copy");
            stays["late.mp4"] = "arrived during the copy";
            change(copied[0], "changed after its copy");
            write_file(ow / "replacement.tmp", "a new version");
            fs::rename(ow / "replacement.tmp", copied[1]);
            stays[copied[1].filename().string()] = "a new version";
        }
        if (copied.size() == 1076) change(from, "written while it was read");
    }});
    const auto answer = migrate(b->path());
    set_storage_file_ops({});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), b->path());

    ASSERT_TRUE(answer->warning.has_value());
    EXPECT_THAT(*answer->warning, StartsWith(fmt::format("旧目录 {} 中有 4 个文件", ow.string())));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(ow)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    for (const auto& [name, content] : stays) {
        expected.push_back(name);
        EXPECT_THAT(*answer->warning, HasSubstr(name));
        EXPECT_EQ(read_file(ow / name), content) << name;
        media.erase("wallpapers/" + name);  // its copy (if any) holds the older version
    }
    EXPECT_EQ(left, expected);  // and nothing else: every other file moved
    // The file that changed while it was read has no half-copy at the target.
    EXPECT_FALSE(fs::exists(b->path() / "wallpapers" / copied[1075].filename()));
}

// While the copy runs the user deletes one file that is not copied yet and renames another: the
// move goes on. The deleted one is named in the warning; the renamed one is a file that arrived,
// so it stays in the old folder under its new name, and is named too.
TEST_F(RealDisksTest, FileDeletedOrRenamedDuringTheCopyIsSkippedWithAWarning) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    for (int i = 0; i < 300; ++i)
        seed(fmt::format("wallpapers/f{:05}.jpg", i), random_bytes(100 + static_cast<std::size_t>(i), i));
    const fs::path ow = local / "wallpapers";
    std::set<fs::path> copied;
    std::string deleted, renamed;
    set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::copy_file(from, to, ec);
        copied.insert(from);
        if (copied.size() != 10) return;
        for (const auto& entry : fs::directory_iterator(ow)) {
            if (copied.contains(entry.path())) continue;
            const std::string name = entry.path().filename().string();
            if (deleted.empty()) {
                deleted = name;
                fs::remove(entry.path());
            } else if (renamed.empty()) {
                renamed = name;
                fs::rename(entry.path(), ow / ("renamed-" + name));
                break;
            }
        }
    }});
    const auto answer = migrate(b->path());
    set_storage_file_ops({});
    ASSERT_FALSE(renamed.empty());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), b->path());
    ASSERT_TRUE(answer->warning.has_value());
    EXPECT_THAT(*answer->warning, HasSubstr(fmt::format("旧目录 {} 中有 2 个文件在迁移过程中被删除或改名", ow.string())));
    EXPECT_THAT(*answer->warning, AllOf(HasSubstr(deleted), HasSubstr(renamed), HasSubstr("renamed-" + renamed)));
    EXPECT_EQ(read_file(ow / ("renamed-" + renamed)), media.at("wallpapers/" + renamed));
    media.erase("wallpapers/" + deleted);
    media.erase("wallpapers/" + renamed);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(ow)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"renamed-" + renamed});
    EXPECT_FALSE(fs::exists(b->path() / "wallpapers" / deleted));
}

// A FAT32 or exFAT target cannot hold every file an ext4 gallery can: a file of 4 GiB or more
// (FAT32), names with characters these disks do not take, names that their FUSE drivers refuse.
// Each is refused before anything is copied, naming the limit and the files that break it.
TEST_F(RealDisksTest, TargetFileSystemLimitsAreCheckedBeforeCopying) {
    const std::string cjk81 = [] {
        std::string name;
        for (int i = 0; i < 81; ++i) name += "中";
        return name + ".jpg";
    }();
    struct Case {
        const char* name;
        ScratchDisk::Kind kind;
        std::vector<std::string> bad;  // under wallpapers/
        std::vector<std::string> expected;
    } cases[] = {
        {"a file of 4.2 GB on FAT32", ScratchDisk::fat32, {"big.mp4"}, {"FAT32", "4294967295 字节", "big.mp4"}},
        {"names FAT32 cannot hold",
         ScratchDisk::fat32,
         {"a:b.jpg", "why?.jpg", "tab\t.jpg", "dot.", "q\"uote.jpg", "p|ipe.jpg", "s*tar.jpg", "l<t.jpg", "g>t.jpg",
          "back\\slash.jpg", "line\nbreak.jpg", "twelve:.jpg"},
         {"FAT32", "以下 12 个", "a:b.jpg", "back\\slash.jpg", "等 12 个"}},
        {"names exFAT cannot hold", ScratchDisk::exfat, {"a:b.jpg", "end .jpg "}, {"exFAT", "以下 2 个", "a:b.jpg", "end .jpg "}},
        {"a long CJK name the FAT32 driver refuses", ScratchDisk::fat32, {cjk81}, {"FAT32", cjk81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDisk* target_disk = disk(c.kind);
        if (!target_disk) GTEST_SKIP() << skip_reason();
        fs::remove_all(local);
        media.clear();
        seed_media(3);
        for (const std::string& bad : c.bad) {
            if (bad == "big.mp4") {
                // Sparse: it takes no room in the gallery, and must not be read at all.
                std::ofstream(local / "wallpapers" / bad).close();
                fs::resize_file(local / "wallpapers" / bad, 4'500'000'000);  // 4.2 GiB
            } else {
                seed("wallpapers/" + bad, "x");
            }
        }
        const auto answer = migrate(target_disk->path());
        ASSERT_FALSE(answer.has_value());
        for (const std::string& part : c.expected) EXPECT_THAT(answer.error(), HasSubstr(part));
        EXPECT_THAT(answer.error(), EndsWith("已中止，原目录未做任何改动"));
        std::vector<std::string> there;
        for (const auto& entry : fs::directory_iterator(target_disk->path()))
            there.push_back(entry.path().filename().string());
        EXPECT_THAT(there, ::testing::IsEmpty()) << "nothing copied, no mark";
        EXPECT_EQ(settings_root(), local);
        EXPECT_TRUE(progress_events().empty());
    }

    // exFAT holds the long CJK name: no refusal where the disk can take it.
    ScratchDisk* exfat = disk(ScratchDisk::exfat);
    if (!exfat) GTEST_SKIP() << skip_reason();
    fs::remove_all(local);
    media.clear();
    seed_media(2);
    seed("wallpapers/" + cjk81, "y");
    const auto answer = migrate(exfat->path());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), exfat->path());
}

// The target disk goes away while the copy runs (umount -l): the answer says so, not "No such
// file or directory", and the old folders are whole.
TEST_F(RealDisksTest, TargetDiskThatGoesAwayMidCopyIsNamed) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    seed_media(10);
    int copies = 0;
    set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (++copies == 4) b->lazy_unmount();
        fs::copy_file(from, to, ec);
    }});
    const auto answer = migrate(b->path());
    set_storage_file_ops({});
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), AllOf(StartsWith("复制失败：目标磁盘已断开或被卸载"), HasSubstr(b->path().string()),
                                      EndsWith("。已中止，原目录未做任何改动")));
    EXPECT_EQ(settings_root(), local);
}

// a.jpg and a-hard.jpg are one file under two names: deleting one name changes the other's link
// count (and its ctime), which is no change of the file.
TEST_F(RealDisksTest, HardLinkedFilesMoveWithoutAWarning) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    seed_media(3);
    seed("wallpapers/a.jpg", random_bytes(4000, 7));
    fs::create_hard_link(local / "wallpapers" / "a.jpg", local / "wallpapers" / "a-hard.jpg");
    media["wallpapers/a-hard.jpg"] = media.at("wallpapers/a.jpg");
    const auto answer = migrate(b->path());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->warning.has_value()) << *answer->warning;
    EXPECT_FALSE(fs::exists(local / "wallpapers"));
    EXPECT_EQ(settings_root(), b->path());
}

// Both old folders hold a file that cannot be deleted (chattr +i): both are named.
TEST_F(RealDisksTest, EveryOldFolderThatCannotBeDeletedIsNamed) {
    ScratchDisk* a = disk(ScratchDisk::ext4);
    ScratchDisk* b = disk(ScratchDisk::ext4);
    if (!a || !b) GTEST_SKIP() << skip_reason();
    live_on(*a);
    seed_media(3);
    const fs::path stuck[] = {local / "wallpapers" / "photo.png", local / "backup" / "source.mp4"};
    for (const fs::path& file : stuck)
        if (std::system(fmt::format("chattr +i '{}'", file.string()).c_str()) != 0) GTEST_SKIP() << "no chattr";
    const auto answer = migrate(b->path());
    for (const fs::path& file : stuck) (void)std::system(fmt::format("chattr -i '{}'", file.string()).c_str());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->warning.has_value());
    for (const char* folder : {"wallpapers", "backup"})
        EXPECT_THAT(*answer->warning,
                    HasSubstr(fmt::format("旧目录 {} 删除失败（Operation not permitted (os error 1)）",
                                          (local / folder).string())));
    EXPECT_EQ(settings_root(), b->path());
}

// On ext4 letter case makes another folder: DATA beside data, COM.MORVELANE.APP beside the default
// root, are free targets. On exFAT they are the same folder, and refused as such.
TEST_F(RealDisksTest, LetterCaseCountsWhereTheDiskKeepsIt) {
    ScratchDisk* ext4 = disk(ScratchDisk::ext4);
    if (!ext4) GTEST_SKIP() << skip_reason();
    live_on(*ext4);
    local = ext4->path() / "share" / "com.morvelane.app";
    fs::create_directories(local);
    shell.set_app_local_data_dir(local);
    seed_media(2);
    const fs::path upper_default = ext4->path() / "share" / "COM.MORVELANE.APP";
    fs::create_directories(upper_default);
    auto answer = migrate(upper_default);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), upper_default);

    const fs::path lower = ext4->path() / "data", upper = ext4->path() / "DATA";
    fs::create_directories(lower);
    answer = migrate(lower);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    fs::create_directories(upper);
    answer = migrate(upper);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(settings_root(), upper);
    EXPECT_FALSE(fs::exists(lower / "wallpapers"));

    ScratchDisk* exfat = disk(ScratchDisk::exfat);
    if (!exfat) GTEST_SKIP() << skip_reason();
    const fs::path on_exfat = exfat->path() / "Custom";
    fs::create_directories(on_exfat);
    answer = migrate(on_exfat);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto again = migrate(exfat->path() / "CUSTOM");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "目标位置与当前存储位置相同");
    EXPECT_EQ(settings_root(), on_exfat);
}

}  // namespace
}  // namespace ori
