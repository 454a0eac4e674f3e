// The frames a re-encode writes: the rate asked for, the source's own time stamps, keyframes by
// output time, the rotation of phone videos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "tests/media/job_fixture.h"

namespace ori {
namespace {

TEST(FrameSelection, KeepsTheChosenRateEvenOnCoarseOrBrokenTimeLines) {
    // Source times in 100-ns units, the output rate, and how many frames must come out.
    auto grid = [](double fps, int count, std::int64_t unit = 1) {
        std::vector<std::int64_t> times;
        for (int i = 0; i < count; ++i)
            times.push_back(static_cast<std::int64_t>(std::llround(i * 10'000'000.0 / fps / unit)) * unit);
        return times;
    };
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::uint32_t num, den;
        std::size_t kept;
        bool on_one_grid = true;
    };
    std::vector<std::int64_t> gap = grid(60, 60);  // 1 s at 60 fps, nothing for 2 s, 1 s more
    for (std::int64_t t : grid(60, 60)) gap.push_back(t + 30'000'000);
    const Case cases[] = {
        {"30 -> 24", grid(30, 300), 24, 1, 240},
        {"60 -> 24", grid(60, 600), 24, 1, 240},
        {"60 fps stamped in whole milliseconds -> 30", grid(60, 600, 10'000), 30, 1, 300},
        {"59.94 -> 29.97", grid(60000.0 / 1001, 600), 30000, 1001, 300},
        {"a gap restarts the grid instead of a burst", gap, 30, 1, 60, false},
    };
    for (const Case& c : cases) {
        TranscodeSettings settings{32, 32, c.num, c.den, 1'500'000, true};
        const std::int64_t interval = frame_interval(settings);
        FrameSelector selector(interval);
        std::vector<std::int64_t> kept;
        for (std::int64_t t : c.times)
            if (selector.keep(t)) kept.push_back(t);
        EXPECT_EQ(kept.size(), c.kept) << c.what;
        if (!c.on_one_grid) continue;
        // Evenly spaced: each kept frame is the source frame nearest to its place on the output's grid.
        const std::int64_t half_source_frame = (c.times[1] - c.times[0]) / 2;
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_LE(std::abs(kept[i] - static_cast<std::int64_t>(i) * interval), half_source_frame + 10'000)
                << c.what << " at " << kept[i];
    }
}

// Frame times of a decoded file in seconds.
std::vector<double> frame_times(const fs::path& path) {
    testing::ensure_mf_started();
    std::vector<double> times;
    for (const auto& f : testing::decode_all(path).frames) times.push_back(static_cast<double>(f.time) / 1e7);
    return times;
}

// The longest stretch without a keyframe, up to the end of the video.
double longest_keyframe_gap(const fs::path& path, double duration) {
    const auto keys = testing::keyframe_times(path);
    if (keys.empty()) return duration;
    double longest = keys.front();
    for (std::size_t i = 1; i < keys.size(); ++i) longest = std::max(longest, keys[i] - keys[i - 1]);
    return std::max(longest, duration - keys.back());
}

TEST_F(TranscodeJobTest, LowerFrameRatesComeOutAtTheChosenRateWithKeyframesEveryTwoSeconds) {
    struct Case {
        const char* source_rate;
        double source_fps;
        double seconds;
        std::uint32_t num, den;
        double output_fps;
    };
    const Case cases[] = {
        {"30", 30, 9.5, 24, 1, 24.0},
        {"25", 25, 4, 24, 1, 24.0},
        {"60", 60, 3, 24, 1, 24.0},
        {"60000/1001", 60000.0 / 1001, 3, 30, 1, 30000.0 / 1001},  // every second frame is as near as 30 gets
        {"60", 60, 3, 30, 1, 30.0},
    };
    fs::create_directories(backup);
    int n = 0;
    for (const Case& c : cases) {
        const fs::path source = gallery / fmt::format("rate{}.mp4", n++);
        // Keyframes far apart in the source, so that only the job's own spacing can help.
        ASSERT_TRUE(testing::make_video(source, fmt::format("testsrc2=s=32x32:r={}:d={}", c.source_rate, c.seconds),
                                        "keyint=1000:min-keyint=1000:scenecut=0"));
        auto meta = probe_video(source);
        ASSERT_TRUE(meta) << meta.error();
        auto settings = plan_transcode(*meta, 0, 0, c.num, c.den);
        ASSERT_TRUE(settings && settings->frame_rate_changed) << c.source_rate;
        auto done = transcode_video(app, source.string(), backup, *settings);
        ASSERT_TRUE(done) << done.error();

        const auto times = frame_times(source);
        const std::string what = fmt::format("{} fps -> {}/{}", c.source_rate, c.num, c.den);
        EXPECT_NEAR(static_cast<double>(times.size()), c.seconds * c.output_fps, 1.0) << what;
        // Evenly spaced: every frame within half a source frame of its place on the chosen rate's grid.
        const double grid = static_cast<double>(c.den) / c.num;
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_LE(std::abs(times[i] - static_cast<double>(i) * grid), 0.5 / c.source_fps + 0.001)
                << what << " at " << times[i];
        EXPECT_LE(longest_keyframe_gap(source, c.seconds), 2.0 + 1.5 / c.output_fps) << what;

        auto again = probe_video(source);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->kfRisk, std::nullopt) << what;
        ASSERT_NE(again->fpsDen, 0u);
        EXPECT_NEAR(static_cast<double>(again->fpsNum) / again->fpsDen, c.output_fps, 0.3) << what;
    }
}

TEST_F(TranscodeJobTest, VariableFrameRateKeepsItsTimeStamps) {
    // 2 s at 60 fps, then 2 s at 10 fps, stored with the real times.
    const fs::path source = gallery / "vfr.mp4";
    ASSERT_TRUE(testing::run_ffmpeg(
        "-f lavfi -i \"testsrc2=s=32x32:r=60:d=2[a];testsrc2=s=32x32:r=10:d=2[b];[a][b]concat=n=2:v=1:a=0\" "
        "-vsync vfr -c:v libx264 -pix_fmt yuv420p -x264-params keyint=1000:scenecut=0 \"" +
        source.string() + "\""));
    const auto before = frame_times(source);
    ASSERT_EQ(before.size(), 140u);
    ASSERT_NEAR(before[120], 2.0, 0.001);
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
    EXPECT_LE(longest_keyframe_gap(source, 4.0), 2.1);

    // 30 fps: the fast part is thinned out, the slow part keeps every frame where it was.
    auto thinner = plan_transcode(*meta, 0, 0, 30, 1);
    ASSERT_TRUE(thinner && thinner->frame_rate_changed);
    done = transcode_video(app, source.string(), backup, *thinner);
    ASSERT_TRUE(done) << done.error();
    const auto thinned = frame_times(source);
    EXPECT_NEAR(static_cast<double>(thinned.size()), 80.0, 1.0);
    for (double t : thinned) {
        auto nearest = std::min_element(before.begin(), before.end(),
                                        [t](double a, double b) { return std::abs(a - t) < std::abs(b - t); });
        EXPECT_NEAR(*nearest, t, 0.0001) << t;
    }
    for (std::size_t i = 120; i < before.size(); ++i)
        EXPECT_NE(
            std::find_if(thinned.begin(), thinned.end(), [&](double t) { return std::abs(t - before[i]) < 0.0001; }),
            thinned.end())
            << before[i];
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
