/*
 * Checks how a re-encode job is planned, named, reported and run. Pure functions come first:
 * plan_transcode turns source metadata plus requested size and rate into settings, and the
 * temporary, backup and event-payload helpers produce exact strings and paths. The fixture tests
 * then run whole jobs through optimize_start, transcode_worker or transcode_video, steering them
 * through shared state: the transcode_running, transcode_cancel and migration_running flags, an
 * injectable rename function, a stepping clock and a replaceable media backend. Each job is judged
 * by the files it leaves in the gallery and backup folder, its log lines and its transcode:done
 * and transcode:progress events.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/transcode.h"
#include "media/transcode_internal.h"
#include "platform/shell/testing/headless_shell.h"
#include "platform/mf/backend.h"
#include "src/gallery/gallery.h"
#include "src/lib/commands.h"
#include "src/mfthumb/probe.h"
#include "src/storage/storage.h"
#include "tests/mf/test_support.h"
#include "tests/media/job_fixture.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Duration 1000 and no keyframe risk note; only size and rate vary between cases.
VideoMeta meta_of(std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den) {
    return VideoMeta{w, h, num, den, 1000, std::nullopt};
}

TEST(TranscodePlan, SizeRules) {
    const VideoMeta hd = meta_of(1920, 1080, 30, 1);
    struct Case {
        VideoMeta meta;
        std::uint32_t w, h;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        const char* error;
    };
    // Zero keeps the source dimension; odd sizes round down to even, so 1281x721 gives 1280x720
    // and a 1921x1081 source asked for itself gives 1920x1080 rather than a refusal.
    const Case cases[] = {
        {hd, 0, 0, std::pair{1920u, 1080u}, nullptr},
        {hd, 1281, 721, std::pair{1280u, 720u}, nullptr},
        {hd, 1280, 0, std::pair{1280u, 1080u}, nullptr},
        {meta_of(1, 1080, 30, 1), 0, 0, std::nullopt, "目标分辨率无效"},
        {hd, 3840, 2160, std::nullopt, "目标分辨率不能超过源视频"},
        {meta_of(1921, 1081, 30, 1), 1921, 1081, std::pair{1920u, 1080u}, nullptr},
    };
    for (const Case& c : cases) {
        auto plan = plan_transcode(c.meta, c.w, c.h, 0, 0);
        if (c.error) {
            ASSERT_FALSE(plan) << c.w;
            EXPECT_EQ(plan.error(), c.error);
        } else {
            ASSERT_TRUE(plan) << plan.error();
            EXPECT_EQ(std::pair(plan->width, plan->height), *c.size);
        }
    }
}

TEST(TranscodePlan, FrameRateRules) {
    struct Case {
        VideoMeta meta;
        std::uint32_t num, den;
        std::uint32_t want_num, want_den;
        bool changed;
        std::int64_t interval;
    };
    // A zero target keeps the source rate, and a source with no rate falls back to 30/1.
    // 30000/1001 to 30/1 does not count as a change. The interval is 10,000,000 divided by the
    // rate, truncated: 10,000,000/30 = 333,333 and 10,000,000/12 = 833,333.
    const Case cases[] = {
        {meta_of(640, 360, 25, 1), 0, 1, 25, 1, false, 0},
        {meta_of(640, 360, 0, 0), 0, 1, 30, 1, false, 0},
        {meta_of(640, 360, 0, 0), 24, 1, 24, 1, false, 0},  // no source rate: never "changed"
        {meta_of(640, 360, 30000, 1001), 30, 1, 30, 1, false, 0},
        {meta_of(640, 360, 60, 1), 30, 1, 30, 1, true, 333'333},
        {meta_of(640, 360, 30, 1), 12, 1, 12, 1, true, 833'333},
    };
    for (const Case& c : cases) {
        auto plan = plan_transcode(c.meta, 0, 0, c.num, c.den);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->fps_num, c.want_num);
        EXPECT_EQ(plan->fps_den, c.want_den);
        EXPECT_EQ(plan->frame_rate_changed, c.changed) << c.meta.fpsNum;
        EXPECT_EQ(frame_interval(*plan), c.interval);
    }
    // 12 fps passes, but 10 fps is refused, and an 11 fps source is refused even with no target
    // rate.
    auto low = plan_transcode(meta_of(640, 360, 30, 1), 0, 0, 10, 1);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "目标帧率过低");
    EXPECT_EQ(plan_transcode(meta_of(640, 360, 11, 1), 0, 0, 0, 0).error(), "目标帧率过低");
}

TEST(TranscodePlan, BitRateFormulaAndClamp) {
    struct Case {
        std::uint32_t w, h, fps;
        std::uint32_t rate;
    };
    // Rate is width times height times fps times 0.08, clamped. 1920*1080*30*0.08 = 4,976,640.
    // 640x360x30 gives 552,960, raised to 1,500,000. 7680x4320x60 gives 159,252,480, capped at
    // 40,000,000.
    const Case cases[] = {{1920, 1080, 30, 4'976'640},
                          {3840, 2160, 60, 39'813'120},
                          {640, 360, 30, 1'500'000},
                          {7680, 4320, 60, 40'000'000}};
    for (const Case& c : cases) {
        auto plan = plan_transcode(meta_of(c.w, c.h, c.fps, 1), 0, 0, 0, 0);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->bit_rate, c.rate) << c.w;
    }
}

TEST(TranscodeFiles, TemporaryAndBackupNames) {
    // The last extension is replaced, or added when there is none, so every temporary output ends
    // in .tmp.mp4.
    EXPECT_EQ(temp_output_path("/g/clip.mp4"), fs::path("/g/clip.tmp.mp4"));
    EXPECT_EQ(temp_output_path("/g/a.b.webm"), fs::path("/g/a.b.tmp.mp4"));
    EXPECT_EQ(temp_output_path("/g/noext"), fs::path("/g/noext.tmp.mp4"));

    TempDir backup;
    EXPECT_EQ(pick_backup_path(backup.path(), "clip.mp4"), backup / "clip.mp4");
    std::ofstream(backup / "clip.mp4") << "1";
    std::ofstream(backup / "clip (2).mp4") << "2";
    // Numbering starts at (2) and skips taken names, so with the plain name and (2) taken the
    // answer is (3).
    EXPECT_EQ(pick_backup_path(backup.path(), "clip.mp4"), backup / "clip (3).mp4");
    std::ofstream(backup / "noext") << "1";
    EXPECT_EQ(pick_backup_path(backup.path(), "noext"), backup / "noext (2)");

    // With (2) through (999) all taken, the name switches to a "-backup" stem, and that stem is
    // numbered the same way.
    for (int n = 3; n <= 999; ++n) std::ofstream(backup / fmt::format("clip ({}).mp4", n)) << n;
    EXPECT_EQ(pick_backup_path(backup.path(), "clip.mp4"), backup / "clip-backup.mp4");
    std::ofstream(backup / "clip-backup.mp4") << "earlier";
    const fs::path further = pick_backup_path(backup.path(), "clip.mp4");
    EXPECT_FALSE(fs::exists(further)) << further;
    EXPECT_EQ(further, backup / "clip-backup (2).mp4");
}

TEST(TranscodeEvents, PayloadShapes) {
    // Exact strings, so key order and the null error are part of what the page receives.
    EXPECT_EQ(serialize_transcode_progress("C:/a.mp4", 42), R"({"path":"C:/a.mp4","percent":42})");
    EXPECT_EQ(serialize_transcode_done("a", true, false, std::nullopt),
              R"({"path":"a","ok":true,"cancelled":false,"error":null})");
    EXPECT_EQ(serialize_transcode_done("a", false, false, "坏了"),
              R"({"path":"a","ok":false,"cancelled":false,"error":"坏了"})");
}

TranscodeSettings small_job() {
    auto plan = plan_transcode(meta_of(32, 32, 15, 1), 0, 0, 0, 0);
    EXPECT_TRUE(plan);
    // value_or lets a test carry on after the EXPECT above reports a failed plan.
    return plan.value_or(TranscodeSettings{});
}

// A 120-frame, 60 fps source halved to 30 fps should keep about 60 frames. The original keeps its
// size in the backup folder, the thumbnail is dropped and the metadata is rewritten with the new
// rate and no risk note.
TEST_F(TranscodeJobTest, HalvesTheFrameRateSwapsAndWritesNewMetadata) {
    const fs::path source = gallery / "clip.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=64x48:r=60:d=2"));
    const auto original_size = fs::file_size(source);
    fs::create_directories(gallery / ".thumbs");
    std::ofstream(thumb_file_path(gallery, "clip.mp4")) << "old thumbnail";

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(optimize_start(app, source.string(), 0, 0, 30, 1));
    const nlohmann::json done = wait_done();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(done, nlohmann::json::parse(fmt::format(R"({{"path":{},"ok":true,"cancelled":false,"error":null}})",
                                                      nlohmann::json(source.string()).dump())));
    EXPECT_FALSE(transcode_running.load());

    const std::size_t kept = frames_of(source);
    EXPECT_NEAR(static_cast<double>(kept), 60.0, 2.0);
    EXPECT_NE(out.find(fmt::format("[transcode] 编码完成，共 {} 帧\n", kept)), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("[transcode] 完成：64x48 @30fps，原件已备份至 {}\n", (backup / "clip.mp4").string())),
              std::string::npos)
        << out;

    EXPECT_EQ(fs::file_size(backup / "clip.mp4"), original_size);
    EXPECT_EQ(frames_of(backup / "clip.mp4"), 120u);
    EXPECT_FALSE(fs::exists(gallery / "clip.tmp.mp4"));
    EXPECT_FALSE(fs::exists(thumb_file_path(gallery, "clip.mp4")));
    auto meta = read_meta_file(gallery, "clip.mp4");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->fpsNum, 30u);
    EXPECT_EQ(meta->fpsDen, 1u);
    EXPECT_EQ(meta->width, 64u);
    EXPECT_EQ(meta->kfRisk, std::nullopt);
}

// A gallery file already under the temporary name is moved into the backup folder, not
// overwritten, before the job writes its own output there.
TEST_F(TranscodeJobTest, AFileUnderTheTemporaryNameIsKeptInTheBackupFolder) {
    const fs::path source = gallery / "clip.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    // A gallery video that happens to bear the job's temporary name.
    const fs::path namesake = gallery / "clip.tmp.mp4";
    ASSERT_TRUE(testing::make_video(namesake, "testsrc2=s=32x32:r=15:d=1"));
    const auto namesake_size = fs::file_size(namesake);

    ASSERT_TRUE(optimize_start(app, source.string(), 0, 0, 0, 0));
    EXPECT_EQ(wait_done()["ok"], true);
    ASSERT_TRUE(fs::exists(backup / "clip.tmp.mp4"));
    EXPECT_EQ(fs::file_size(backup / "clip.tmp.mp4"), namesake_size);
    EXPECT_TRUE(fs::exists(backup / "clip.mp4"));
    EXPECT_FALSE(fs::exists(namesake));
}

TEST_F(TranscodeJobTest, NearlySameRateKeepsEveryFrameAndScales) {
    const fs::path source = gallery / "ntsc 视频.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=96x64:r=30000/1001:d=1"));
    const std::size_t before = frames_of(source);
    // 30000/1001 to 30/1 drops no frame, and the requested 48x33 is rounded down to 48x32.
    ASSERT_TRUE(optimize_start(app, source.string(), 48, 33, 30, 1));
    EXPECT_EQ(wait_done()["ok"], true);
    testing::ensure_mf_started();
    auto decoded = testing::decode_all(source);
    EXPECT_EQ(decoded.frames.size(), before);
    EXPECT_EQ(decoded.width, 48u);
    EXPECT_EQ(decoded.height, 32u);
}

// A 12 second, 15 fps clip has 180 frames, so a keyframe interval of 1000 leaves it with one
// keyframe; the probe must flag that before the repair.
TEST_F(TranscodeJobTest, RepairRemovesTheKeyframeRisk) {
    const fs::path source = gallery / "risky.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=12", "keyint=1000:min-keyint=1000:scenecut=0"));
    auto before = probe_video(source);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(before->kfRisk);
    ASSERT_TRUE(optimize_start(app, source.string(), 0, 0, 0, 0));
    EXPECT_EQ(wait_done()["ok"], true);
    auto meta = read_meta_file(gallery, "risky.mp4");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->kfRisk, std::nullopt);
    EXPECT_EQ(meta->fpsNum, 15u);
}

TEST_F(TranscodeJobTest, ProgressIsThrottledAndBelowOneHundred) {
    const fs::path source = gallery / "p.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=2"));
    fs::create_directories(backup);
    // With a frozen clock no throttle interval ever passes, so no progress event is sent.
    StepClock frozen{std::chrono::milliseconds(0)};
    app.clock = &frozen;
    auto first = transcode_video(app, source.string(), backup, small_job());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(events("transcode:progress").empty());

    // With the clock moving 300 ms per reading, the 30 frames of 2 s at 15 fps give 30 events; 100
    // is never sent, since the done event marks completion.
    StepClock quick{std::chrono::milliseconds(300)};
    app.clock = &quick;
    auto second = transcode_video(app, source.string(), backup, small_job());
    ASSERT_TRUE(second) << second.error();
    auto progress = events("transcode:progress");
    EXPECT_EQ(progress.size(), 30u);
    std::uint32_t last = 0;
    for (auto& e : progress) {
        auto j = nlohmann::json::parse(e.payload);
        EXPECT_EQ(j["path"], source.string());
        const std::uint32_t p = j["percent"];
        EXPECT_LE(p, 99u);
        EXPECT_GE(p, last);
        last = p;
    }
    EXPECT_GE(last, 90u);
    EXPECT_TRUE(fs::exists(backup / "p (2).mp4"));  // the second job's backup did not replace the first
}

// Cancel is set before the worker starts, so it stops at once. It still removes a stale temporary
// file, sends one done event marked cancelled, and leaves the source and backup folder untouched.
TEST_F(TranscodeJobTest, CancelDeletesTheTemporaryFileAndSaysCancelled) {
    const fs::path source = gallery / "c.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    const auto size = fs::file_size(source);
    std::ofstream(gallery / "c.tmp.mp4") << "left from an earlier failed swap";
    transcode_running = true;
    transcode_cancel = true;
    transcode_worker(TranscodeJob{app, source.string(), backup, small_job()});
    EXPECT_FALSE(transcode_running.load());
    auto done = events("transcode:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(done[0].payload),
              nlohmann::json::parse(fmt::format(R"({{"path":{},"ok":false,"cancelled":true,"error":null}})",
                                                nlohmann::json(source.string()).dump())));
    EXPECT_FALSE(fs::exists(gallery / "c.tmp.mp4"));
    EXPECT_EQ(fs::file_size(source), size);
    EXPECT_FALSE(fs::exists(backup / "c.mp4"));
}

// The job fails while opening; the 11 bytes of "not a video" must still be there and no temporary
// file left.
TEST_F(TranscodeJobTest, FailureIsReportedWithItsText) {
    const fs::path source = gallery / "broken.mp4";
    std::ofstream(source) << "not a video";
    transcode_running = true;
    transcode_worker(TranscodeJob{app, source.string(), backup, small_job()});
    EXPECT_FALSE(transcode_running.load());
    auto done = events("transcode:done");
    ASSERT_EQ(done.size(), 1u);
    auto j = nlohmann::json::parse(done[0].payload);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["cancelled"], false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("打开视频失败: ", 0), 0u) << j;
    EXPECT_FALSE(fs::exists(gallery / "broken.tmp.mp4"));
    EXPECT_EQ(fs::file_size(source), 11u);
}

// optimize_start refuses the file itself and leaves the running flag clear; the worker, given it
// anyway, sends the same text.
TEST_F(TranscodeJobTest, SoundOnlyFileIsSaidToHaveNoPicture) {
    const fs::path source = gallery / "sound.mp4";
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format("-f lavfi -i sine=d=0.5 -c:a aac \"{}\"", source.string())));
    const auto size = fs::file_size(source);
    auto r = optimize_start(app, source.string(), 0, 0, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "该文件没有视频画面");
    EXPECT_FALSE(transcode_running.load());
    // The job itself says the same, should it be given such a file.
    transcode_running = true;
    transcode_worker(TranscodeJob{app, source.string(), backup, small_job()});
    auto done = events("transcode:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(done[0].payload)["error"], "该文件没有视频画面");
    EXPECT_EQ(fs::file_size(source), size);
    EXPECT_FALSE(fs::exists(gallery / "sound.tmp.mp4"));
}

TEST_F(TranscodeJobTest, SourceWithoutADecodableFrameIsNotReplaced) {
    // Intact headers, so the probe passes, but every coded frame is zeroed.
    const fs::path source = gallery / "hollow.mp4";
    // faststart puts the index before the media data, so zeroing the data below leaves every
    // header the probe reads intact.
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1", {}, "-movflags +faststart"));
    std::string bytes;
    {
        std::ifstream in(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    // MP4 boxes begin with a 32-bit big-endian size followed by the type, so the size is the four
    // bytes before "mdat".
    const auto box = static_cast<std::size_t>(static_cast<unsigned char>(bytes[mdat - 4])) << 24 |
                     static_cast<std::size_t>(static_cast<unsigned char>(bytes[mdat - 3])) << 16 |
                     static_cast<std::size_t>(static_cast<unsigned char>(bytes[mdat - 2])) << 8 |
                     static_cast<unsigned char>(bytes[mdat - 1]);
    // Keeps the fill inside the file should the size be larger than what is left.
    ASSERT_LE(mdat - 4 + box, bytes.size());
    // Zeroes everything after the type field up to the box's end, leaving the box header itself.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 4),
              bytes.begin() + static_cast<std::ptrdiff_t>(mdat - 4 + box), '\0');
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_TRUE(probe_video(source));

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(optimize_start(app, source.string(), 0, 0, 0, 0));
    const nlohmann::json done = wait_done();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["cancelled"], false);
    // The sink's own error text and code follow the prefix; no "[transcode]" line is logged, and
    // the source bytes, backup folder and temporary name stay as they were.
    EXPECT_EQ(done["error"], "完成编码失败: No samples were processed by the sink. (0xC00D4A44)");
    EXPECT_EQ(out.find("[transcode]"), std::string::npos) << out;
    std::string after;
    {
        std::ifstream in(source, std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(after, bytes);
    EXPECT_FALSE(fs::exists(backup / "hollow.mp4"));
    EXPECT_FALSE(fs::exists(gallery / "hollow.tmp.mp4"));
}

// While a job runs, a second start is refused before touching either flag, including a pending
// cancel.
TEST_F(TranscodeJobTest, SecondStartIsRefusedWithoutTouchingTheRunningJob) {
    transcode_running = true;
    transcode_cancel = true;
    auto r = optimize_start(app, (gallery / "x.mp4").string(), 0, 0, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已有优化任务进行中，请稍候");
    EXPECT_TRUE(transcode_running.load());
    EXPECT_TRUE(transcode_cancel.load());
}

// Each refusal, whether a storage migration, a path outside the gallery or a size above the
// source's, must leave transcode_running clear and send no done event.
TEST_F(TranscodeJobTest, RefusalsClearTheFlag) {
    const fs::path source = gallery / "r.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    migration_running = true;
    auto r = optimize_start(app, source.string(), 0, 0, 0, 0);
    migration_running = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "正在迁移存储位置，请稍候");
    EXPECT_FALSE(transcode_running.load());

    TempDir elsewhere;
    const fs::path outside = elsewhere / "o.mp4";
    fs::copy_file(source, outside);
    r = optimize_start(app, outside.string(), 0, 0, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_FALSE(transcode_running.load());

    r = optimize_start(app, source.string(), 64, 64, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "目标分辨率不能超过源视频");
    EXPECT_FALSE(transcode_running.load());
    EXPECT_TRUE(events("transcode:done").empty());
}

TEST_F(TranscodeJobTest, StaleCancelIsClearedByTheNextStart) {
    const fs::path source = gallery / "s.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    // A cancel left over while no job ran must not end the next job.
    transcode_cancel = true;  // asked for while nothing ran
    ASSERT_TRUE(optimize_start(app, source.string(), 0, 0, 0, 0));
    EXPECT_EQ(wait_done()["ok"], true);
}

TEST_F(TranscodeJobTest, SwapFailingHalfWayRestoresTheSource) {
    const fs::path source = gallery / "h.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    const auto size = fs::file_size(source);
    fs::create_directories(backup);
    const fs::path temp = temp_output_path(source);
    // Only moving the new output into place fails, so the source has already gone to the backup
    // folder and must be moved back.
    set_rename_function_for_testing([&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from == temp)
            ec = std::error_code(EACCES, std::generic_category());
        else
            fs::rename(from, to, ec);
    });
    auto r = transcode_video(app, source.string(), backup, small_job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "替换文件失败: Permission denied (os error 13)");
    EXPECT_EQ(fs::file_size(source), size);
    EXPECT_FALSE(fs::exists(backup / "h.mp4"));
    EXPECT_TRUE(fs::exists(temp));  // left for the next job, which moves it into the backup folder

    // Every rename fails, so the first one, moving the source to the backup folder, reports the
    // error and nothing moves.
    set_rename_function_for_testing([&](const fs::path&, const fs::path&, std::error_code& ec) {
        ec = std::error_code(EXDEV, std::generic_category());
    });
    r = transcode_video(app, source.string(), backup, small_job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "移动原件失败: Invalid cross-device link (os error 18)");
    EXPECT_EQ(fs::file_size(source), size);
}

TEST_F(TranscodeJobTest, TheOutputBeingWrittenIsNeitherListedNorProbed) {
    const fs::path source = gallery / "clip.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    fs::create_directories(backup);
    const fs::path temp = temp_output_path(source);
    // Looked at from inside the job: its output is complete on the disk, the swap about to begin.
    bool temp_there = false;
    std::vector<std::string> listed;
    // The hook runs just before the source is moved, when the finished output exists under the
    // temporary name. The listing and a metadata backfill run there must both skip that file.
    set_rename_function_for_testing([&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from == source) {
            temp_there = fs::exists(temp);
            auto items = list_gallery(app);
            ASSERT_TRUE(items) << items.error();
            for (const auto& item : *items) listed.push_back(item.name);
            meta_backfill_thread(app);
        }
        fs::rename(from, to, ec);
    });
    ASSERT_TRUE(transcode_video(app, source.string(), backup, small_job()));
    EXPECT_TRUE(temp_there);
    EXPECT_EQ(listed, std::vector<std::string>{"clip.mp4"});
    EXPECT_FALSE(fs::exists(meta_file_path(gallery, "clip.tmp.mp4")));

    // Once the job is over, a file of that name is a gallery item like any other.
    set_rename_function_for_testing(nullptr);
    fs::copy_file(source, temp);
    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 2u);
}

// The platform's readers, except that opening one chosen file waits until the test lets it go on.
class GatedBackend final : public mf::Backend {
public:
    GatedBackend(std::shared_ptr<mf::Backend> inner, std::string gated)
        : inner_(std::move(inner)), gated_(std::move(gated)) {}
    mf::Hresult startup(mf::Dword version, mf::Dword flags) override { return inner_->startup(version, flags); }
    mf::Hresult create_source_reader(const std::string& path, const mf::Attributes* attributes,
                                     std::shared_ptr<mf::SourceReader>* reader) override {
        if (path == gated_) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        return inner_->create_source_reader(path, attributes, reader);
    }
    mf::Hresult create_sink_writer(const std::string& path, const mf::Attributes* attributes,
                                   std::shared_ptr<mf::SinkWriter>* writer) override {
        return inner_->create_sink_writer(path, attributes, writer);
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        // Gives up after 30 seconds, returning false, so a probe that never reaches the gate fails
        // the test instead of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<mf::Backend> inner_;
    std::string gated_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

// The start call runs on its own thread and is held inside the probe. Meanwhile another command
// must be answered and a second start refused. Once released, the first start answers null and the
// job finishes.
TEST_F(TranscodeJobTest, TheEventLoopAnswersOtherCallsWhileTheSourceIsProbed) {
    const fs::path source = gallery / "slow.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    auto gate = std::make_shared<GatedBackend>(mf::make_platform_backend(), source.string());
    mf::set_backend(gate);
    shell.set_command_handler([this](const shell::Invocation& call) { return dispatch_command(app, call); });
    const nlohmann::json args = {
        {"path", source.string()}, {"targetWidth", 0}, {"targetHeight", 0}, {"fpsNum", 0}, {"fpsDen", 0}};

    shell::testing::PageAnswer started;
    std::thread page(
        [&] { started = shell.simulate_page_call("main", "optimize_start", args, std::chrono::seconds(60)); });
    // Waits until the probe is inside the gate, so the two calls below surely overlap it.
    const bool probing = gate->wait_entered();
    // Meanwhile the loop answers at once, and a second start is refused as before.
    auto other = shell.simulate_page_call("main", "get_user_paused", "{}", std::chrono::seconds(10));
    auto second = shell.simulate_page_call("main", "optimize_start", args, std::chrono::seconds(10));
    // Released before the join, or the page thread would sit until its 60 second limit.
    gate->open();
    page.join();
    // Reset before any assertion can return early and leave the gate installed.
    mf::set_backend(nullptr);
    ASSERT_TRUE(probing);
    EXPECT_TRUE(other.answered && other.ok);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.payload, "已有优化任务进行中，请稍候");
    ASSERT_TRUE(started.answered);
    EXPECT_TRUE(started.ok) << started.payload;
    EXPECT_EQ(started.payload, "null");
    EXPECT_EQ(wait_done()["ok"], true);
}

TEST_F(TranscodeJobTest, RefusalsAfterTheProbeAreAnsweredFromTheWorker) {
    shell.set_command_handler([this](const shell::Invocation& call) { return dispatch_command(app, call); });
    const fs::path source = gallery / "tiny.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    // Width 64 exceeds the 32-pixel source; the refusal comes after the probe and must be answered
    // exactly once, with the running flag cleared.
    auto answer = shell.simulate_page_call(
        "main", "optimize_start",
        nlohmann::json{
            {"path", source.string()}, {"targetWidth", 64}, {"targetHeight", 0}, {"fpsNum", 0}, {"fpsDen", 0}});
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.answer_count, 1);
    EXPECT_EQ(answer.payload, "目标分辨率不能超过源视频");
    EXPECT_FALSE(transcode_running.load());
}

TEST_F(TranscodeJobTest, BackupDirectoryIsCreatedAndAnswered) {
    // Asking for the backup folder creates it as well as naming it.
    auto dir = get_backup_dir(app);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, backup.string());
    EXPECT_TRUE(fs::is_directory(backup));
}

}  // namespace
}  // namespace ori
