// Importing media files into the gallery.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>

#include "src/storage/storage.h"
#include "tests/gallery/gallery_fixture.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::GalleryTest;
using testing::read_file;
using testing::write_file;

// Fixture that adds a reader for the copy's progress events on top of the shared gallery setup.
class ImportTest : public GalleryTest {
protected:
    // Collects the payload of every "import:progress" event in the order sent, and checks that
    // each one was broadcast: a target of nullopt means no single window was addressed.
    std::vector<std::string> progress_payloads() const {
        std::vector<std::string> out;
        for (auto& e : events_named("import:progress")) {
            EXPECT_EQ(e.target, std::nullopt);  // to every window
            out.push_back(e.payload);
        }
        return out;
    }
};

// The image case: the file keeps its name, the source stays in place and no side folder is made. A
// 3000-byte copy fits in one chunk, so only the final progress event is sent.
TEST_F(ImportTest, ImageIsCopiedUnderItsOwnName) {
    const std::string content(3000, 'p');
    const fs::path src = source("photo.jpeg", content);
    const auto before = std::chrono::system_clock::now();
    auto item = import_media_file(app, src.string());
    ASSERT_TRUE(item) << item.error();
    const fs::path target = gallery() / "photo.jpeg";
    EXPECT_EQ(item->name, "photo.jpeg");
    EXPECT_EQ(item->path, target.string());
    EXPECT_EQ(item->kind, "image");
    EXPECT_EQ(item->sizeBytes, 3000u);
    // An image serves as its own thumbnail.
    EXPECT_EQ(item->thumbPath, item->path);
    EXPECT_EQ(item->meta, std::nullopt);
    ASSERT_TRUE(item->modifiedMs);
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // This is a lower bound only, with a second of slack for coarse file-system timestamps.
    EXPECT_GE(static_cast<std::int64_t>(*item->modifiedMs), before_ms - 1000);  // the copy's time
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(read_file(src), content);
    EXPECT_FALSE(fs::exists(thumbs()));  // no side file for an image
    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{R"({"copied":3000,"total":3000})"}));
}

// The free-name rule, case by case: " (n)" goes before the last extension only, n starts at 2 and
// climbs past every taken number, the name's case is kept, and a folder blocks a name just as a
// file does.
TEST_F(ImportTest, FreeNames) {
    struct Case {
        const char* source;
        std::vector<std::string> taken;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"clip.mp4", {}, "clip.mp4"},
        {"clip.mp4", {"clip.mp4", "clip (2).mp4"}, "clip (3).mp4"},
        {"a.b.webm", {"a.b.webm"}, "a.b (2).webm"},
        {"Clip.MP4", {"Clip.MP4"}, "Clip (2).MP4"},
        {"x.png", {"x.png", "x (2).png/"}, "x (3).png"},  // a folder takes a name too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Each case starts from an empty gallery, so names taken by an earlier case cannot shift
        // the expected number.
        fs::remove_all(gallery());
        for (const auto& name : c.taken) {
            // A trailing slash in the table marks a folder rather than a file.
            if (name.ends_with('/'))
                fs::create_directories(gallery() / name.substr(0, name.size() - 1));
            else
                write_file(gallery() / name, "old");
        }
        const fs::path src = source(c.source, "new");
        ::testing::internal::CaptureStdout();
        // Whatever the import prints to standard output is captured and dropped.
        auto item = import_media_file(app, src.string());
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->name, c.expected);
        EXPECT_EQ(read_file(gallery() / c.expected), "new");
        // Each taken file must keep its old content, because the import never overwrites.
        for (const auto& name : c.taken) {
            if (!name.ends_with('/')) {
                EXPECT_EQ(read_file(gallery() / name), "old");
            }
        }
    }
}

// With "p.gif" and "p (2).gif" through "p (999).gif" all taken, the name falls back to the current
// time in milliseconds and takes the form "p (<ms>).gif".
TEST_F(ImportTest, AllNumberedNamesTakenFallsBackToTheTime) {
    write_file(gallery() / "p.gif", "old");
    for (int i = 2; i <= 999; ++i) write_file(gallery() / fmt::format("p ({}).gif", i), "old");
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto item = import_media_file(app, source("p.gif", "new").string());
    ASSERT_TRUE(item) << item.error();
    ASSERT_THAT(item->name, StartsWith("p ("));
    // substr(3) skips "p (", and stoll stops at the closing parenthesis, which leaves the
    // millisecond stamp. The next two checks allow up to a minute after the start.
    const auto stamp = std::stoll(item->name.substr(3));
    EXPECT_GE(stamp, before);
    EXPECT_LT(stamp, before + 60'000);
}

// A file imported from the gallery itself finds its own name taken, so the copy gets " (2)" and
// the original stays.
TEST_F(ImportTest, FromTheGalleryItselfMakesACopy) {
    write_file(gallery() / "p.png", "img");
    auto item = import_media_file(app, (gallery() / "p.png").string());
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->name, "p (2).png");
    EXPECT_EQ(read_file(gallery() / "p (2).png"), "img");
}

// A zero-byte copy still reports once, with copied and total both 0.
TEST_F(ImportTest, EmptyFileSendsOneZeroEvent) {
    auto item = import_media_file(app, source("empty.png", "").string());
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->sizeBytes, 0u);
    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{R"({"copied":0,"total":0})"}));
}

// Five 1 MiB chunks, with the fixture clock stepping 1 ms per reading, take a few milliseconds and
// never reach the 100 ms gap. So only the closing event, with copied equal to total, is sent.
TEST_F(ImportTest, FastCopySendsOnlyTheFinalEvent) {
    const std::string content(5 * 1024 * 1024, 'z');
    auto item = import_media_file(app, source("big.bmp", content).string());  // 1 ms per clock reading
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{R"({"copied":5242880,"total":5242880})"}));
}

// The expected numbers imply 1 MiB chunks. Chunk 1 ends at 60 ms, too soon. Chunk 2 ends at 120 ms
// and 2097152 is sent. Chunk 3 ends at 180 ms, only 60 ms after the last event, so it is skipped.
// Chunk 4 ends at 240 ms and 4194304 is sent. The final event follows chunk 5.
TEST_F(ImportTest, SlowCopySendsProgressAtMostEvery100ms) {
    testing::SteppingClock slow(std::chrono::milliseconds(60));  // each chunk takes 60 ms
    // The clock is swapped on this app only, and the import reads its time through app.clock.
    app.clock = &slow;
    const std::string content(5 * 1024 * 1024, 'z');
    ASSERT_TRUE(import_media_file(app, source("big.bmp", content).string()));
    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{
                                       R"({"copied":2097152,"total":5242880})",
                                       R"({"copied":4194304,"total":5242880})",
                                       R"({"copied":5242880,"total":5242880})",
                                   }));
}

TEST_F(ImportTest, FailedProgressEventsDoNotStopTheImport) {
    // Sending progress is made to fail, yet the import must still return its item.
    shell.fail_emit(100);
    EXPECT_TRUE(import_media_file(app, source("a.png", "x").string()));
}

// These refusals happen before any copy. A folder with a media extension counts as a missing
// source, and .mov is refused by its extension even though the file exists.
TEST_F(ImportTest, RefusedSources) {
    fs::create_directories(outside() / "folder.mp4");
    const fs::path mov = source("clip.mov", "x");
    struct Case {
        std::string source;
        std::string error;
    };
    const std::vector<Case> cases = {
        {(outside() / "folder.mp4").string(), "源文件不存在"},
        {(outside() / "missing.mp4").string(), "源文件不存在"},
        {mov.string(), "仅支持视频（mp4/webm/m4v）或图片（jpg/png/webp/bmp/gif）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto item = import_media_file(app, c.source);
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error(), c.error);
    }
    // No progress or other event is sent for a refused source.
    EXPECT_TRUE(shell.events().empty());
}

// The migration check comes first: a missing source still gets the migration text, and the gallery
// folder is not even created.
TEST_F(ImportTest, RefusedDuringAMigration) {
    migration_running.store(true);
    auto item = import_media_file(app, (outside() / "missing.mp4").string());
    // The flag is cleared before any assertion, so a failing check cannot leave later tests
    // refused.
    migration_running.store(false);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), "正在迁移存储位置，请稍候");
    EXPECT_FALSE(fs::exists(gallery()));
}

TEST_F(ImportTest, NeverWritesThroughAnExistingEntry) {
    // A dangling link under the name has no file-system information, so the name counts as free,
    // but the exclusive creation refuses it and nothing is made at the link's target.
    fs::create_directories(gallery());
    fs::create_symlink(outside() / "target.png", gallery() / "a.png");
    auto item = import_media_file(app, source("a.png", "x").string());
    ASSERT_FALSE(item);
    EXPECT_THAT(item.error(), StartsWith("创建目标文件失败: "));
    // Error 17 is EEXIST, returned by the exclusive create.
    EXPECT_THAT(item.error(), HasSubstr("(os error 17)"));
    EXPECT_FALSE(fs::exists(outside() / "target.png"));
}

// A limit of 1.5 MiB lets the first 1 MiB chunk through and stops the second.
TEST_F(ImportTest, DiskFullRemovesThePartialCopy) {
    const std::string content(3 * 1024 * 1024, 'f');
    const fs::path src = source("big.webp", content);
    fs::create_directories(gallery());
    // A file-size limit stands in for a full disk: the second chunk's write fails.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ is ignored so that writing past the limit fails with EFBIG (error 27) instead of
    // ending the process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 1536 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto item = import_media_file(app, src.string());
    // The limit and the handler are restored before the assertions, so a failing check cannot
    // leave the rest of the run limited.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(item);
    EXPECT_THAT(item.error(), StartsWith("写入目标文件失败: "));
    EXPECT_THAT(item.error(), HasSubstr("(os error 27)"));
    EXPECT_TRUE(fs::is_empty(gallery()));  // neither the file nor its temporary copy stays
    // The failed copy leaves the source untouched.
    EXPECT_EQ(read_file(src), content);
}

// An undecodable video is still imported, as kind "video" with no meta and no thumbnail. The
// failure is logged, and no side file is written.
TEST_F(ImportTest, UnreadableVideoIsImportedWithoutMeta) {
    ::testing::internal::CaptureStdout();
    auto item = import_media_file(app, source("broken.mp4", "not a video at all").string());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->kind, "video");
    EXPECT_EQ(item->meta, std::nullopt);
    EXPECT_EQ(item->thumbPath, std::nullopt);
    EXPECT_THAT(out, StartsWith(fmt::format("[gallery] 探测 {} 失败: ", (gallery() / "broken.mp4").string())));
    EXPECT_FALSE(fs::exists(meta_file_path(gallery(), "broken.mp4")));
    // The answer and the listing say that the probe failed, not that it is still to come.
    ASSERT_TRUE(item->probeError);
    // The logged line carries the same probe error text that the answer returns.
    EXPECT_THAT(out, HasSubstr(*item->probeError));
    auto listed = list_gallery(app);
    ASSERT_TRUE(listed && listed->size() == 1);
    // The listing reports the same failure as the import's answer.
    EXPECT_EQ((*listed)[0].probeError, item->probeError);

    // Removed and imported again as a readable file of the same name: no failure is left over.
    ASSERT_TRUE(remove_wallpaper(app, item->path));
    const fs::path good = outside() / "good" / "broken.mp4";
    fs::create_directories(good.parent_path());
    // make_video writes a small test video with the ffmpeg tool, and the test is skipped when it
    // cannot.
    if (!make_video(good)) GTEST_SKIP() << "the ffmpeg tool is not available";
    auto again = import_media_file(app, good.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->probeError, std::nullopt);
    EXPECT_EQ((*list_gallery(app))[0].probeError, std::nullopt);
}

// An audio-only mp4, made by ffmpeg from a 0.5-second sine tone, imports successfully, but its
// probe error says it has no picture.
TEST_F(ImportTest, SoundOnlyMp4IsSaidToHaveNoPicture) {
    const fs::path src = outside() / "song.mp4";
    fs::create_directories(src.parent_path());
    const std::string command =
        fmt::format("ffmpeg -v error -nostdin -y -f lavfi -i sine=d=0.5 -c:a aac '{}' >/dev/null 2>&1", src.string());
    // A nonzero exit from the command is taken to mean the tool is unavailable.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the ffmpeg tool is not available";
    ::testing::internal::CaptureStdout();
    auto item = import_media_file(app, src.string());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(item) << item.error();
    // What the card shows, from the answer and from the listing, and what the cover job answers.
    EXPECT_EQ(item->probeError, "该文件没有视频画面");
    auto listed = list_gallery(app);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ((*listed)[0].probeError, "该文件没有视频画面");
    auto thumb = create_gallery_thumbnail(app, item->path);
    ASSERT_FALSE(thumb);
    // The thumbnail job wraps the same probe error in its own message.
    EXPECT_EQ(thumb.error(), "无法获取有效画面（该文件没有视频画面）");
}

// A video gets its size from the probe (64x48 for make_video's output), the same meta is stored in
// the side file, and it has no thumbnail path until the thumbnail job makes one.
TEST_F(ImportTest, VideoIsProbedAndDescribed) {
    const fs::path src = outside() / "clip.mp4";
    if (!make_video(src)) GTEST_SKIP() << "the ffmpeg tool is not available";
    auto item = import_media_file(app, src.string());
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(item->meta);
    EXPECT_EQ(item->meta->width, 64u);
    EXPECT_EQ(item->meta->height, 48u);
    EXPECT_EQ(read_meta_file(gallery(), "clip.mp4"), item->meta);
    EXPECT_EQ(item->thumbPath, std::nullopt);
}

TEST_F(ImportTest, UnwritableSideFileStillAnswersTheMeta) {
    const fs::path src = outside() / "clip.mp4";
    if (!make_video(src)) GTEST_SKIP() << "the ffmpeg tool is not available";
    // A plain file named .thumbs makes creating the side folder fail.
    write_file(thumbs(), "a file where .thumbs should be");
    ::testing::internal::CaptureStdout();
    auto item = import_media_file(app, src.string());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(item) << item.error();
    // The side-file failure is only logged, and the probed meta is still returned.
    EXPECT_TRUE(item->meta);
    EXPECT_THAT(out, StartsWith("[gallery] 写入元数据失败: 创建封面目录失败: "));
}

// The task wrapper returns the import's item unchanged.
TEST_F(ImportTest, TaskHandsBackTheImportsAnswer) {
    auto item = gallery_import_task(app, source("t.png", "x").string());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "t.png");
}

}  // namespace
}  // namespace ori
