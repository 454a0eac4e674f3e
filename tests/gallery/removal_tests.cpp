// Removal, the thumbnail job with its lock, and the metadata back-fill.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "src/storage/storage.h"
#include "src/wallpaper/media_state.h"
#include "tests/gallery/gallery_fixture.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::GalleryTest;
using testing::read_file;
using testing::write_file;

// The check resolves both paths through links and "..", then compares whole components. So
// "wallpapers2" is not inside "wallpapers", a link leading out of the folder is refused, an alias
// of the folder is accepted on either side, and the folder itself counts as inside.
TEST(EnsureInsideDir, ComparesCanonicalComponents) {
    testing::TempDir tmp;
    const fs::path folder = tmp.path() / "wallpapers";
    write_file(folder / "a.mp4", "x");
    write_file(folder / "sub" / "b.mp4", "x");
    write_file(tmp.path() / "wallpapers2" / "a.mp4", "x");
    write_file(tmp.path() / "backup" / "a.mp4", "x");
    fs::create_symlink(tmp.path() / "backup" / "a.mp4", folder / "escape.mp4");
    fs::create_symlink(folder, tmp.path() / "alias");

    struct Case {
        fs::path folder;
        fs::path file;
        std::optional<std::string> error;
    };
    // A missing file inside the folder gets its own message rather than the one for a path
    // outside.
    const std::vector<Case> cases = {
        {folder, folder / "a.mp4", std::nullopt},
        {folder, folder / "sub" / "b.mp4", std::nullopt},
        {folder, folder, std::nullopt},
        {tmp.path() / "alias", folder / "a.mp4", std::nullopt},
        {folder, tmp.path() / "alias" / "a.mp4", std::nullopt},
        {folder, folder / "sub" / ".." / "a.mp4", std::nullopt},
        {folder, tmp.path() / "wallpapers2" / "a.mp4", "路径不在壁纸目录内"},
        {folder, tmp.path() / "backup" / "a.mp4", "路径不在壁纸目录内"},
        {folder, folder / ".." / "backup" / "a.mp4", "路径不在壁纸目录内"},
        {folder, folder / "escape.mp4", "路径不在壁纸目录内"},
        {folder, tmp.path(), "路径不在壁纸目录内"},
        {folder, folder / "missing.mp4", "文件不存在或已被移动"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto checked = ensure_inside_dir(c.folder, c.file);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    // A missing folder fails to resolve, with error 2 (ENOENT), before the file is looked at.
    auto no_folder = ensure_inside_dir(tmp.path() / "missing", folder / "a.mp4");
    ASSERT_FALSE(no_folder);
    EXPECT_THAT(no_folder.error(), StartsWith("解析目录失败: "));
    EXPECT_THAT(no_folder.error(), HasSubstr("(os error 2)"));
}

// The media file lock is poisoned when an exception unwinds while a guard holds it. After that,
// every attempt is refused until clear_poison is called.
TEST(MediaFileLock, PoisonedLockRefusesForTheRestOfTheRun) {
    // The guard is a temporary and is released at the end of this statement.
    ASSERT_TRUE(lock_media_files());
    try {
        auto held = lock_media_files();
        ASSERT_TRUE(held);
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i) {
        auto again = lock_media_files();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "媒体文件锁异常");
    }
    // The refusal gave the lock back each time.
    media_file_lock().clear_poison();
    EXPECT_TRUE(lock_media_files());
}

class RemovalTest : public GalleryTest {};

// Removal deletes the media file with its thumbnail and metadata side files, leaves another file's
// side files alone, and also works when there are no side files.
TEST_F(RemovalTest, RemovesTheFileAndBothSideFiles) {
    write_file(gallery() / "clip.mp4", "v");
    write_file(thumb_file_path(gallery(), "clip.mp4"), "jpg");
    write_file(meta_file_path(gallery(), "clip.mp4"), "{}");
    write_file(thumb_file_path(gallery(), "other.mp4"), "jpg");
    ASSERT_TRUE(remove_wallpaper(app, (gallery() / "clip.mp4").string()));
    EXPECT_FALSE(fs::exists(gallery() / "clip.mp4"));
    EXPECT_FALSE(fs::exists(thumb_file_path(gallery(), "clip.mp4")));
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "clip.mp4")));
    EXPECT_TRUE(fs::exists(thumb_file_path(gallery(), "other.mp4")));

    write_file(gallery() / "bare.png", "i");
    EXPECT_TRUE(remove_wallpaper(app, (gallery() / "bare.png").string()));
    EXPECT_FALSE(fs::exists(gallery() / "bare.png"));
}

// Every refusal leaves all files in place. The cases are a missing file, a file outside the
// gallery, and the gallery folder or its .thumbs folder, which pass the inside check but cannot be
// removed as files.
TEST_F(RemovalTest, Refusals) {
    write_file(tmp.path() / "local" / "backup" / "a.mp4", "b");
    write_file(gallery() / ".thumbs" / "x.mp4.jpg", "t");
    struct Case {
        std::string path;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {(gallery() / "gone.mp4").string(), "文件不存在或已被移动"},
        {(tmp.path() / "local" / "backup" / "a.mp4").string(), "路径不在壁纸目录内"},
        {gallery().string(), "删除文件失败: "},
        {thumbs().string(), "删除文件失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto removed = remove_wallpaper(app, c.path);
        ASSERT_FALSE(removed);
        EXPECT_THAT(removed.error(), StartsWith(c.error_prefix));
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "local" / "backup" / "a.mp4"));
    EXPECT_TRUE(fs::exists(gallery() / ".thumbs" / "x.mp4.jpg"));

    write_file(gallery() / "a.png", "i");
    migration_running.store(true);
    auto during = remove_wallpaper(app, (gallery() / "a.png").string());
    // The flag is cleared before the assertions, so a failing check cannot leave later tests
    // refused.
    migration_running.store(false);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), "正在迁移存储位置，请稍候");
    EXPECT_TRUE(fs::exists(gallery() / "a.png"));
}

// While the path is held as a value in attached_media, removal is refused and nothing is deleted.
// Once the map is cleared, the file and both side files go.
TEST_F(RemovalTest, FileShownAsWallpaperIsKeptUntilCleared) {
    const std::string video = (gallery() / "clip.mp4").string();
    write_file(video, "v");
    write_file(thumb_file_path(gallery(), "clip.mp4"), "jpg");
    write_file(meta_file_path(gallery(), "clip.mp4"), "{}");
    (*attached_media().lock())["wallpaper-1"] = video;
    auto refused = remove_wallpaper(app, video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "该视频正在使用中，请先停止对应的屏幕壁纸");
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(thumb_file_path(gallery(), "clip.mp4")));

    attached_media().lock()->clear();
    ASSERT_TRUE(remove_wallpaper(app, video));
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(thumb_file_path(gallery(), "clip.mp4")));
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "clip.mp4")));
}

// Missing side files are not an error, and a lone metadata file is still removed.
TEST_F(RemovalTest, RemoveSideFilesIgnoresWhatIsMissing) {
    remove_side_files(gallery(), "nothing.mp4");
    write_file(meta_file_path(gallery(), "m.mp4"), "{}");
    remove_side_files(gallery(), "m.mp4");
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "m.mp4")));
}

// An image is refused because thumbnails are for videos only, a video outside the gallery is
// refused, and a file at .thumbs makes the folder creation fail.
TEST_F(RemovalTest, ThumbnailRefusals) {
    write_file(gallery() / "photo.png", "i");
    write_file(outside() / "clip.mp4", "v");
    auto image = create_gallery_thumbnail(app, (gallery() / "photo.png").string());
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "仅支持视频生成封面");
    auto elsewhere = create_gallery_thumbnail(app, (outside() / "clip.mp4").string());
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "路径不在壁纸目录内");

    write_file(gallery() / "clip.mp4", "v");
    write_file(thumbs(), "a file where .thumbs should be");
    auto blocked = create_gallery_thumbnail(app, (gallery() / "clip.mp4").string());
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), StartsWith("创建封面目录失败: "));
}

// The thumbnail is written to .thumbs/<name>.jpg and starts with the JPEG start-of-image bytes. A
// stale file there is replaced on the next run.
TEST_F(RemovalTest, ThumbnailIsMadeAndRemade) {
    if (!make_video(gallery() / "clip.mp4")) GTEST_SKIP() << "the ffmpeg tool is not available";
    const std::string video = (gallery() / "clip.mp4").string();
    auto first = create_gallery_thumbnail(app, video);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (thumbs() / "clip.mp4.jpg").string());
    const std::string picture = read_file(*first);
    EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8");

    write_file(*first, "stale");
    auto second = create_gallery_thumbnail(app, video);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(*second).substr(0, 2), "\xFF\xD8");
}

// While the test holds the media file lock, the job must block. After 300 ms it has neither
// finished nor written the thumbnail, and releasing the lock lets it complete.
TEST_F(RemovalTest, ThumbnailJobWaitsForTheMediaFileLock) {
    if (!make_video(gallery() / "clip.mp4")) GTEST_SKIP() << "the ffmpeg tool is not available";
    auto held = lock_media_files();
    ASSERT_TRUE(held);
    std::atomic<bool> finished{false};
    auto job = std::async(std::launch::async, [&] {
        auto result = create_gallery_thumbnail(app, (gallery() / "clip.mp4").string());
        finished = true;
        return result;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    EXPECT_FALSE(fs::exists(thumbs() / "clip.mp4.jpg"));
    held->release();
    auto result = job.get();
    EXPECT_TRUE(result) << result.error();
}

// Runs the back-fill body on the test thread, with standard output captured and returned.
class BackfillTest : public GalleryTest {
protected:
    std::string run_backfill() {
        // Sets the flag as a successful claim by start_meta_backfill would, and the body must
        // clear it before returning.
        meta_scan_running.store(true);
        ::testing::internal::CaptureStdout();
        meta_backfill_thread(app);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(meta_scan_running.load());
        return out;
    }
};

// Only videos whose side file is missing or unreadable are probed. The stored 640x480 meta
// survives even though the real video is 64x48, the truncated side file is rewritten, and the
// image gets nothing. A single broadcast meta-updated event with a null payload follows.
TEST_F(BackfillTest, DescribesVideosWithoutAReadableSideFile) {
    if (!make_video(gallery() / "described.mp4") || !make_video(gallery() / "bare.mp4") ||
        !make_video(gallery() / "truncated.mp4"))
        GTEST_SKIP() << "the ffmpeg tool is not available";
    const VideoMeta stored{640, 480, 25, 1, 2000, std::nullopt};
    ASSERT_TRUE(write_meta_file(gallery(), "described.mp4", stored));
    write_file(meta_file_path(gallery(), "truncated.mp4"), R"({"width":64,"hei)");
    write_file(gallery() / "photo.png", "not probed");

    const std::string out = run_backfill();
    EXPECT_THAT(out, HasSubstr("[gallery] 补探测 bare.mp4: 64x48\n"));
    EXPECT_THAT(out, HasSubstr("[gallery] 补探测 truncated.mp4: 64x48\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("described.mp4")));
    EXPECT_EQ(read_meta_file(gallery(), "described.mp4"), stored);
    ASSERT_TRUE(read_meta_file(gallery(), "bare.mp4"));
    EXPECT_EQ(read_meta_file(gallery(), "bare.mp4")->width, 64u);
    EXPECT_TRUE(read_meta_file(gallery(), "truncated.mp4"));
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "photo.png")));
    const auto updated = events_named("gallery:meta-updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].payload, "null");
    EXPECT_EQ(updated[0].target, std::nullopt);
}

// With every video already described, nothing is printed and no event is sent.
TEST_F(BackfillTest, NothingToDoSendsNothing) {
    ASSERT_TRUE(write_meta_file(gallery(), "done.mp4", VideoMeta{1, 1, 1, 1, 1, std::nullopt}));
    write_file(gallery() / "done.mp4", "described already");
    EXPECT_EQ(run_backfill(), "");
    EXPECT_TRUE(events_named("gallery:meta-updated").empty());
}

// A failed probe writes no side file, so each run retries it, logs one line and sends an event.
// The listing then reports the failure instead of showing the file as still to be probed.
TEST_F(BackfillTest, UndecodableVideoIsReportedEachTimeAndListedAsUnreadable) {
    write_file(gallery() / "backfill-broken.mp4", "not a video");
    auto listed_error = [&]() -> std::optional<std::string> {
        auto items = list_gallery(app);
        EXPECT_TRUE(items) << items.error();
        if (!items || items->size() != 1) return std::nullopt;
        EXPECT_EQ((*items)[0].meta, std::nullopt);
        return (*items)[0].probeError;
    };
    EXPECT_EQ(listed_error(), std::nullopt);  // not tried yet: still to be probed
    for (int i = 0; i < 2; ++i) {
        const std::string out = run_backfill();
        EXPECT_THAT(out, StartsWith("[gallery] 探测 backfill-broken.mp4 失败: "));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "backfill-broken.mp4")));
    // The pages are told, so that they stop showing the file as being probed.
    EXPECT_EQ(events_named("gallery:meta-updated").size(), 2u);
    const auto error = listed_error();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_THAT(serialize_gallery_list(*list_gallery(app)), HasSubstr(",\"probeError\":"));

    // Another file under that name is not known to be unreadable.
    write_file(gallery() / "backfill-broken.mp4", "something else, longer than before");
    EXPECT_EQ(listed_error(), std::nullopt);
}

// When the root path is a file, the back-fill prints nothing and still clears the flag, which
// run_backfill checks.
TEST_F(BackfillTest, UnusableFolderClearsTheFlag) {
    write_file(tmp.path() / "local", "a file where the root should be");
    EXPECT_EQ(run_backfill(), "");
}

// start_meta_backfill does nothing while the flag is set. With the flag clear, it runs the scan on
// another thread, which creates the gallery folder and clears the flag.
TEST_F(BackfillTest, StartClaimsTheFlagOnce) {
    meta_scan_running.store(true);
    start_meta_backfill(app);  // already running: nothing started
    EXPECT_TRUE(meta_scan_running.load());
    EXPECT_FALSE(fs::exists(gallery()));

    meta_scan_running.store(false);
    start_meta_backfill(app);
    // Polls up to 500 times at 10 ms, five seconds in all.
    for (int i = 0; i < 500 && meta_scan_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(meta_scan_running.load());
    EXPECT_TRUE(fs::is_directory(gallery()));
}

}  // namespace
}  // namespace ori
