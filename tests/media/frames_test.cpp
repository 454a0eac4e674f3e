// The frames a re-encode writes: a chosen rate on its own even grid, the source's own time stamps
// otherwise, keyframes by output time only, the source's colours, the rotation of phone videos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "tests/media/job_fixture.h"

namespace ori {
namespace {

std::vector<std::int64_t> source_grid(double fps, int count, std::int64_t unit = 1) {
    std::vector<std::int64_t> times;
    for (int i = 0; i < count; ++i)
        times.push_back(static_cast<std::int64_t>(std::llround(i * 10'000'000.0 / fps / unit)) * unit);
    return times;
}

TEST(OutputGrid, EverySlotShowsTheNearestSourceFrame) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;  // of the source frames, 100-ns units
        std::int64_t end;                 // of the source
        std::uint32_t num, den;
        std::int64_t slots;  // written in all
    };
    std::vector<std::int64_t> hole = source_grid(30, 30);  // 1 s, nothing for 2 s, 1 s more
    for (std::int64_t t : source_grid(30, 30)) hole.push_back(t + 30'000'000);
    std::vector<std::int64_t> long_hole = source_grid(30, 30);  // 1 s, nothing for 20 s, 1 s more
    for (std::int64_t t : source_grid(30, 30)) long_hole.push_back(t + 210'000'000);
    const Case cases[] = {
        {"30 -> 24", source_grid(30, 180), 60'000'000, 24, 1, 144},
        {"25 -> 24", source_grid(25, 150), 60'000'000, 24, 1, 144},
        {"60 -> 24", source_grid(60, 360), 60'000'000, 24, 1, 144},
        {"59.94 -> 30", source_grid(60000.0 / 1001, 360), 60'060'000, 30, 1, 180},
        {"60 stamped in whole milliseconds -> 30", source_grid(60, 360, 10'000), 60'000'000, 30, 1, 180},
        {"24 -> 30: frames written again", source_grid(24, 144), 60'000'000, 30, 1, 180},
        {"a 2 s hole is held by the frame before it", hole, 40'000'000, 30, 1, 120},
        {"a 20 s hole is left out", long_hole, 220'000'000, 30, 1, 29 + 300 + 30},
        {"no end known: the last frame still gets its slot", source_grid(30, 180), 0, 24, 1, 144},
    };
    for (const Case& c : cases) {
        OutputGrid grid(c.num, c.den);
        std::vector<std::pair<std::int64_t, std::size_t>> written;  // slot, source frame
        auto take = [&](OutputGrid::Slots slots, std::size_t frame) {
            for (std::int64_t k = slots.first; k < slots.first + slots.count; ++k) written.emplace_back(k, frame);
        };
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const OutputGrid::Slots slots = grid.next_frame(c.times[i]);
            if (i > 0) take(slots, i - 1);
        }
        take(grid.finish(c.end), c.times.size() - 1);

        std::int64_t last_slot = -1;
        for (const auto& [slot, frame] : written) {
            ASSERT_GT(slot, last_slot) << c.what;
            last_slot = slot;
            // No other source frame lies nearer to the slot (a tie may go either way).
            const std::int64_t at = grid.slot_time(slot);
            const std::int64_t own = std::abs(c.times[frame] - at);
            for (std::int64_t t : c.times) EXPECT_LE(own, std::abs(t - at) + 1) << c.what << ", slot " << slot;
        }
        EXPECT_EQ(static_cast<std::int64_t>(written.size()), c.slots) << c.what;
        EXPECT_EQ(written.front().first, 0) << c.what;
        if (std::string(c.what).find("20 s") == std::string::npos) {
            EXPECT_EQ(last_slot + 1, c.slots) << c.what << ": every slot filled";
        }
    }
    EXPECT_EQ(OutputGrid(24000, 1001).slot_time(24000), 10'010'000'000);
    EXPECT_EQ(OutputGrid(24, 1).slot_time(1), 416'667);
}

// Frame times of a decoded file in seconds.
std::vector<double> frame_times(const fs::path& path) {
    testing::ensure_mf_started();
    std::vector<double> times;
    for (const auto& f : testing::decode_all(path).frames) times.push_back(static_cast<double>(f.time) / 1e7);
    return times;
}

std::vector<double> in_seconds(const testing::PacketTimes& t) {
    std::vector<double> out;
    for (std::int64_t p : t.pts) out.push_back(static_cast<double>(p) * t.num / t.den);
    return out;
}

TEST_F(TranscodeJobTest, AChosenRateComesOutEvenlySpacedWithKeyframesEveryTwoSeconds) {
    struct Case {
        const char* source_rate;
        double seconds;
        std::uint32_t num, den;
        const char* r_frame_rate;
    };
    const Case cases[] = {
        {"30", 6, 24, 1, "24/1"},
        {"25", 6, 24, 1, "24/1"},
        {"60", 6, 24, 1, "24/1"},
        {"60000/1001", 6, 30, 1, "30/1"},
    };
    fs::create_directories(backup);
    int n = 0;
    for (const Case& c : cases) {
        const fs::path source = gallery / fmt::format("rate{}.mp4", n++);
        // Keyframes far apart in the source, so that only the job's own spacing can help.
        ASSERT_TRUE(testing::make_video(source, fmt::format("testsrc2=s=64x36:r={}:d={}", c.source_rate, c.seconds),
                                        "keyint=1000:min-keyint=1000:scenecut=0"));
        auto meta = probe_video(source);
        ASSERT_TRUE(meta) << meta.error();
        auto settings = plan_transcode(*meta, 0, 0, c.num, c.den);
        ASSERT_TRUE(settings && settings->frame_rate_changed) << c.source_rate;
        auto done = transcode_video(app, source.string(), backup, *settings);
        ASSERT_TRUE(done) << done.error();

        const std::string what = fmt::format("{} fps -> {}/{}", c.source_rate, c.num, c.den);
        const double frame = static_cast<double>(c.den) / c.num;
        const auto times = in_seconds(testing::packet_times(source));
        ASSERT_EQ(times.size(), static_cast<std::size_t>(std::lround(c.seconds / frame))) << what;
        EXPECT_NEAR(times.front(), 0.0, 1e-6) << what;
        for (std::size_t i = 1; i < times.size(); ++i)
            ASSERT_NEAR(times[i] - times[i - 1], frame, frame * 0.01) << what << " at " << times[i];
        EXPECT_EQ(testing::probe_field(source, "stream=r_frame_rate"), c.r_frame_rate) << what;
        EXPECT_EQ(testing::probe_field(source, "stream=avg_frame_rate"), c.r_frame_rate) << what;
        // On the grid every multiple of 2 s is a frame: exactly there, and nowhere else.
        const auto keys = testing::keyframe_times(source);
        ASSERT_EQ(keys.size(), 3u) << what;
        for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(keys[i], 2.0 * i, 1e-6) << what;
    }
}

TEST_F(TranscodeJobTest, VariableFrameRateKeepsItsTimeStampsAndKeyframesOnlyByTime) {
    // 3 s at 60 fps, then 3 s at 10 fps, stored with the real times.
    const fs::path source = gallery / "vfr.mp4";
    ASSERT_TRUE(testing::run_ffmpeg(
        "-f lavfi -i \"testsrc2=s=32x32:r=60:d=3[a];testsrc2=s=32x32:r=10:d=3[b];[a][b]concat=n=2:v=1:a=0\" "
        "-vsync vfr -c:v libx264 -pix_fmt yuv420p -x264-params keyint=1000:scenecut=0 \"" +
        source.string() + "\""));
    const auto before = frame_times(source);
    ASSERT_EQ(before.size(), 210u);
    ASSERT_NEAR(before[180], 3.0, 0.001);
    fs::create_directories(backup);
    auto meta = probe_video(source);
    ASSERT_TRUE(meta) << meta.error();

    // The source's own average rate: every frame is kept at its own time.
    auto same = plan_transcode(*meta, 0, 0, 0, 0);
    ASSERT_TRUE(same && !same->frame_rate_changed);
    auto done = transcode_video(app, source.string(), backup, *same);
    ASSERT_TRUE(done) << done.error();
    const auto kept = frame_times(source);
    ASSERT_EQ(kept.size(), before.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], before[i], 0.0001) << i;
    // The first frame at or after each 2 s of output time, and no keyframe besides.
    const auto keys = testing::keyframe_times(source);
    ASSERT_EQ(keys.size(), 3u) << fmt::format("{}", fmt::join(keys, ", "));
    EXPECT_NEAR(keys[0], 0.0, 0.001);
    EXPECT_NEAR(keys[1], 2.0, 0.001);
    EXPECT_NEAR(keys[2], 4.0, 0.001);

    // 30 fps chosen: an even 30 fps throughout, the slow part's frames held for three slots each,
    // up to where the source's last frame is.
    auto thirty = plan_transcode(*meta, 0, 0, 30, 1);
    ASSERT_TRUE(thirty && thirty->frame_rate_changed);
    done = transcode_video(app, source.string(), backup, *thirty);
    ASSERT_TRUE(done) << done.error();
    const auto even = in_seconds(testing::packet_times(source));
    ASSERT_GT(even.size(), 170u);
    EXPECT_NEAR(even.front(), 0.0, 1e-6);
    EXPECT_NEAR(even.back(), before.back(), 0.5 / 30);
    for (std::size_t i = 1; i < even.size(); ++i) ASSERT_NEAR(even[i] - even[i - 1], 1.0 / 30, 1e-4) << even[i];
}

TEST_F(TranscodeJobTest, ColoursOfTheSourceAreKept) {
    // Saturated colours, told apart only by the right matrix and range; smooth, so that little
    // of the comparison is lost to the halved chroma. Sources are made from it the ways cameras
    // and tools store colour.
    const fs::path picture = root / "picture.nut";
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format(
        "-f lavfi -i \"gradients=s=160x90:c0=0xe02020:c1=0x20e020:c2=0x2020e0:nb_colors=3:x0=0:y0=0:x1=159:y1=89:"
        "r=25:d=1,format=rgb24\" -c:v ffv1 \"{}\"",
        picture.string())));
    const std::string pq =
        "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=100,zscale=pin=bt709:p=bt2020,"
        "zscale=t=smpte2084:npl=100:m=bt2020nc:r=tv,format=yuv420p10le";
    struct Case {
        const char* what;
        const char* name;
        std::string encode;
        bool hdr = false;
    };
    const Case cases[] = {
        {"BT.709", "bt709.mp4",
         "-vf scale=out_color_matrix=bt709,format=yuv420p -c:v libx264 -color_primaries bt709 -color_trc bt709 "
         "-colorspace bt709 -color_range tv"},
        {"BT.601", "bt601.mp4",
         "-vf scale=out_color_matrix=bt601,format=yuv420p -c:v libx264 -color_primaries smpte170m "
         "-color_trc smpte170m -colorspace smpte170m"},
        {"full-range VP9, range on the frame", "full.webm",
         "-vf scale=out_color_matrix=bt601:out_range=full,format=yuv420p -c:v libvpx-vp9 -b:v 2M -color_range pc"},
        {"H.264 yuvj", "yuvj.mp4", "-vf scale=out_color_matrix=bt601:out_range=full,format=yuvj420p -c:v libx264"},
        // Content up to 100 nits, said so by its light level: nothing to roll off.
        {"10-bit PQ", "pq.mp4",
         "-vf " + pq +
             " -c:v libx265 -crf 8 -x265-params log-level=error:max-cll=100,100 -color_primaries bt2020 "
             "-color_trc smpte2084 -colorspace bt2020nc",
         true},
    };
    fs::create_directories(backup);
    for (const Case& c : cases) {
        const fs::path source = gallery / c.name;
        ASSERT_TRUE(
            testing::run_ffmpeg(fmt::format("-i \"{}\" {} \"{}\"", picture.string(), c.encode, source.string())))
            << c.what;
        auto meta = probe_video(source);
        ASSERT_TRUE(meta) << meta.error();
        auto settings = plan_transcode(*meta, 0, 0, 0, 0);
        ASSERT_TRUE(settings) << settings.error();
        auto done = transcode_video(app, source.string(), backup, *settings);
        ASSERT_TRUE(done) << c.what << ": " << done.error();
        // The output and the source, each turned into RGB by its own tags; the tool shows PQ as it
        // is, so a PQ source is first made 4:2:0 SDR by zimg, as an SDR video would hold it.
        const std::string sdr =
            "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
        EXPECT_GE(testing::rgb_psnr(source, backup / c.name, c.hdr ? sdr : "null"), 40.0) << c.what;
        // The wallpaper's player takes every H.264 as limited range: full range is made limited.
        EXPECT_NE(testing::probe_field(source, "stream=color_range"), "pc") << c.what;
    }
    // Scaled down as well, full range and BT.709 keep their colours (the scaler shares the rows of
    // a picture out among threads, each of which must convert the same way).
    for (const char* name : {"yuvj.mp4", "bt709.mp4"}) {
        const fs::path source = gallery / fmt::format("small-{}", name);
        fs::copy_file(backup / name, source);
        auto meta = probe_video(source);
        ASSERT_TRUE(meta) << meta.error();
        auto settings = plan_transcode(*meta, 80, 44, 0, 0);
        ASSERT_TRUE(settings) << settings.error();
        auto done = transcode_video(app, source.string(), backup, *settings);
        ASSERT_TRUE(done) << name << ": " << done.error();
        EXPECT_GE(testing::rgb_psnr(source, backup / source.filename(), "scale=80:44:flags=bicubic"), 35.0) << name;
    }
    // A tagged source stays tagged, and an HDR one says what it became.
    EXPECT_EQ(testing::probe_field(gallery / "bt709.mp4", "stream=color_space,color_transfer,color_primaries"),
              "bt709\nbt709\nbt709");
    EXPECT_EQ(testing::probe_field(gallery / "pq.mp4", "stream=pix_fmt,color_space,color_transfer,color_primaries"),
              "yuv420p\nbt709\nbt709\nbt709");
}

TEST_F(TranscodeJobTest, RotationIsCarriedIntoTheOutput) {
    // Stored landscape, shown turned a quarter clockwise: the way phones keep portrait videos.
    const fs::path plain = root / "plain.mp4";
    ASSERT_TRUE(testing::make_video(plain, "testsrc2=s=64x32:r=15:d=1"));
    const fs::path source = gallery / "phone.mp4";
    ASSERT_TRUE(testing::run_ffmpeg(
        fmt::format("-i \"{}\" -c copy -metadata:s:v rotate=270 \"{}\"", plain.string(), source.string())));
    ASSERT_EQ(testing::probe_field(source, "stream_side_data=rotation"), "-90");

    auto meta = probe_video(source);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(std::pair(meta->width, meta->height), std::pair(64u, 32u));  // the stored size
    fs::create_directories(backup);
    auto done = transcode_video(app, source.string(), backup, *plan_transcode(*meta, 32, 16, 0, 0));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::probe_field(source, "stream_side_data=rotation"), "-90");
    EXPECT_EQ(testing::probe_field(source, "stream=width"), "32");

    auto reader = create_source_reader(source);
    ASSERT_TRUE(reader) << reader.error();
    std::shared_ptr<mf::MediaType> type;
    ASSERT_EQ((*reader)->get_native_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &type), win32::S_OK);
    std::uint32_t rotation = 0;
    EXPECT_EQ(type->get_uint32(mf::MF_MT_VIDEO_ROTATION, &rotation), win32::S_OK);
    EXPECT_EQ(rotation, 90u);
}

}  // namespace
}  // namespace ori
