#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <turbojpeg.h>

#include <fmt/format.h>

#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/thumbnail.h"
#include "src/mfthumb/thumbnail_internal.h"
#include "tests/mf/test_support.h"
#include "tests/mfthumb/fake_mf.h"

namespace ori {
namespace {

using testing::FakeFrame;
using testing::FakeScript;
using testing::TempDir;

testing::FakeBackend& fake_backend() {
    static std::shared_ptr<testing::FakeBackend> backend = [] {
        auto b = std::make_shared<testing::FakeBackend>();
        mf::set_backend(b);
        return b;
    }();
    return *backend;
}

KeptFrame flat_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint8_t luma) {
    KeptFrame f{std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * height * 3 / 2, 128), width, height,
                stride};
    std::fill(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(stride) * height, luma);
    return f;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ThumbnailSteps, ScalesToAtMost480Wide) {
    struct Case {
        std::uint32_t w, h, out_w, out_h;
    };
    const Case cases[] = {{1920, 1080, 480, 270}, {1921, 1080, 384, 216}, {400, 300, 400, 300},
                          {480, 10, 480, 10},     {481, 3, 240, 1},       {2000, 1, 400, 1}};
    for (const Case& c : cases) {
        const RgbImage image = frame_to_rgb(flat_frame(c.w, c.h, c.w + (c.w & 1), 90));
        EXPECT_EQ(image.width, c.out_w) << c.w;
        EXPECT_EQ(image.height, c.out_h) << c.w;
        EXPECT_EQ(image.pixels.size(), std::size_t{c.out_w} * c.out_h * 3);
    }
}

TEST(ThumbnailSteps, IntegerBt601WithArithmeticShifts) {
    KeptFrame f = flat_frame(4, 2, 4, 100);
    // Chroma row 0: U at even, V at odd offsets.
    f.bytes[8] = 200;  // U = 72
    f.bytes[9] = 50;   // V = -78
    const RgbImage image = frame_to_rgb(f);
    ASSERT_EQ(image.width, 4u);
    EXPECT_EQ(image.pixels[0], 0);    // 100 + (-7166718 >> 16) = -10, clamped
    EXPECT_EQ(image.pixels[1], 131);  // 100 - (-2026668 >> 16) = 100 + 31
    EXPECT_EQ(image.pixels[2], 227);  // 100 + (8361360 >> 16)
    // Neutral chroma leaves grey.
    EXPECT_EQ(image.pixels[6], 100);
    EXPECT_EQ(image.pixels[7], 100);
    EXPECT_EQ(image.pixels[8], 100);
}

TEST(ThumbnailSteps, OddHeightFrameMissingItsLastHalfChromaRow) {
    // 4 x 3 at stride 4: a kept copy may hold just 3 * 4 * 3 / 2 = 18 bytes, so the second
    // chroma row has only its first pair.
    KeptFrame f = flat_frame(4, 3, 4, 100);
    ASSERT_EQ(f.bytes.size(), 18u);
    f.bytes[16] = 200;
    f.bytes[17] = 50;
    const RgbImage image = frame_to_rgb(f);
    ASSERT_EQ(image.height, 3u);
    const std::size_t row2 = 2 * 4 * 3;
    EXPECT_EQ(image.pixels[row2 + 0], 0);
    EXPECT_EQ(image.pixels[row2 + 1], 131);
    EXPECT_EQ(image.pixels[row2 + 2], 227);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(image.pixels[row2 + 2 * 3 + c], 100);  // no chroma: grey
}

TEST(ThumbnailSteps, StrideAndCandidateRules) {
    EXPECT_EQ(frame_stride(2048, 1920), 2048u);
    EXPECT_EQ(frame_stride(std::nullopt, 1918), 1920u);
    EXPECT_EQ(frame_stride(1900, 1920), 1920u);
    EXPECT_EQ(frame_stride(static_cast<std::uint32_t>(-1920), 1920), 1920u);  // bottom-up stride
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(candidate_times(std::nullopt), (V{1'000'000, 200'000}));
    EXPECT_EQ(candidate_times(200'001), (V{1'000'000, 200'000}));
    EXPECT_EQ(candidate_times(200'002), (V{1'000'000, 100'001, 200'000}));
    EXPECT_EQ(candidate_times(600'000'000), (V{1'000'000, 300'000'000, 200'000}));
}

TEST(ThumbnailSteps, BlackThreshold) {
    KeptFrame f = flat_frame(640, 480, 640, 24);
    EXPECT_TRUE(is_black_frame(f));
    const std::size_t step = 640 * 480 / 4096;  // 75
    f.bytes[step * 7] = 25;
    EXPECT_FALSE(is_black_frame(f));
    f.bytes[step * 7] = 24;
    f.bytes[step * 7 + 1] = 255;  // between the sampled bytes
    EXPECT_TRUE(is_black_frame(f));
    // Chroma never counts.
    f.bytes[640 * 480] = 255;
    EXPECT_TRUE(is_black_frame(f));
}

class Thumbnail : public ::testing::Test {
protected:
    void SetUp() override { fake_backend(); }
    std::filesystem::path scripted(const std::string& name, FakeScript script) {
        auto path = dir / name;
        std::ofstream(path) << "x";
        fake_backend().script(path.string(), std::move(script));
        return path;
    }
    TempDir dir;
};

FakeFrame frame_at(std::int64_t time, std::size_t bytes, std::uint8_t luma) {
    return FakeFrame{time, true, std::vector<std::uint8_t>(bytes, luma), 0, false};
}

TEST_F(Thumbnail, MissingStrideUsesSixteenAlignedWidthAndShortCopiesAreNeverKept) {
    // 18 wide, 4 high, no stride attribute: stride 32, need 4 * 32 * 3 / 2 = 192 bytes.
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(18, 4), std::nullopt);
    s.current = s.native;
    s.frames = {frame_at(0, 191, 200), frame_at(2'000'000, 191, 200)};
    const auto short_video = scripted("short.mp4", s);
    const auto out = dir / "short.jpg";
    auto r = make_video_thumbnail(short_video, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（视频过短，未读取到目标时间点的帧）");
    EXPECT_FALSE(std::filesystem::exists(out));

    s.frames = {frame_at(0, 192, 200)};
    auto ok = make_video_thumbnail(scripted("exact.mp4", s), out);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(std::filesystem::file_size(out) > 0);
}

TEST_F(Thumbnail, KeepsTheFirstFullFrameAndStopsAtTheTarget) {
    // Width 16: stride 16, need 16 * 2 * 3 / 2 = 48 bytes.
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    s.frames = {frame_at(0, 48, 10),          // kept first, black
                frame_at(500'000, 48, 10),    // skipped: before the target while a frame is kept
                frame_at(1'000'000, 48, 180), // the target
                frame_at(1'100'000, 48, 10)};
    const auto path = scripted("target.mp4", s);
    fake_backend().reader_opens = 0;
    fake_backend().low_latency_opens = 0;
    fake_backend().reads = 0;
    auto ok = make_video_thumbnail(path, dir / "t.jpg");
    ASSERT_TRUE(ok) << ok.error();
    // One reader, asked for a single picture, read up to the first candidate's target.
    EXPECT_EQ(fake_backend().reader_opens.load(), 1);
    EXPECT_EQ(fake_backend().low_latency_opens.load(), 1);
    EXPECT_EQ(fake_backend().reads.load(), 3);
}

TEST_F(Thumbnail, LaterCandidatesGoOnWhereTheFirstStoppedAndEarlierOnesAreAlreadyThere) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    s.duration = 40'000'000;  // candidates at 0.1 s, 2 s and 0.02 s
    s.frames = {frame_at(0, 48, 10),          frame_at(300'000, 48, 10),    frame_at(1'000'000, 48, 10),
                frame_at(10'000'000, 48, 10), frame_at(20'000'000, 48, 10), frame_at(25'000'000, 48, 10)};
    fake_backend().reader_opens = 0;
    fake_backend().reads = 0;
    auto black = make_video_thumbnail(scripted("black3.mp4", s), dir / "b.jpg");
    ASSERT_FALSE(black);
    EXPECT_EQ(black.error(), "无法获取有效画面（候选时间点为黑帧）");
    // Up to 2 s for the middle candidate; the last one (0.02 s) took its frame on the way.
    EXPECT_EQ(fake_backend().reads.load(), 5);
    EXPECT_EQ(fake_backend().reader_opens.load(), 1);

    s.frames[1].bytes.assign(48, 200);  // the frame the 0.02 s candidate takes
    auto ok = make_video_thumbnail(scripted("late.mp4", s), dir / "l.jpg");
    EXPECT_TRUE(ok) << ok.error();
}

TEST_F(Thumbnail, ReadFailureDropsTheKeptFrameAndReportsTheLastFailure) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    s.frames = {frame_at(0, 48, 200), FakeFrame{0, true, {}, win32::E_FAIL, false}};
    auto r = make_video_thumbnail(scripted("fail.mp4", s), dir / "f.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（读取视频帧失败: scripted read failure (0x80004005)）");

    FakeScript zero = s;
    zero.current = testing::video_type(mf::pack_2_uint32(0, 2), std::nullopt);
    r = make_video_thumbnail(scripted("zero.mp4", zero), dir / "z.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（分辨率异常）");

    FakeScript refused = s;
    refused.current = nullptr;
    r = make_video_thumbnail(scripted("refused.mp4", refused), dir / "r.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "无法获取有效画面（配置解码输出失败: The data specified for the media type is invalid, inconsistent, "
              "or not supported by this object. (0xC00D36B4)）");
}

TEST_F(Thumbnail, ReadsAtMost600SamplesForAllCandidates) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    for (int i = 0; i < 700; ++i) s.frames.push_back(frame_at(0, 48, 5));  // never reaching a target
    const auto path = scripted("long.mp4", s);
    fake_backend().reads = 0;
    auto r = make_video_thumbnail(path, dir / "l.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（候选时间点为黑帧）");
    EXPECT_EQ(fake_backend().reads.load(), 600);  // both candidates from the same 600 samples
}

TEST_F(Thumbnail, BlackStartLongerThan600FramesFailsAndKeepsTheOldCover) {
    // 100 fps, 14 s: the middle candidate (7 s) lies beyond 600 samples.
    const auto video = dir / "black.mp4";
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format(
        "-filter_complex \"color=c=black:s=32x32:r=100:d=1[a];testsrc2=s=32x32:r=100:d=13[b];[a][b]concat=n=2:v=1:a=0\" "
        "-c:v libx264 -pix_fmt yuv420p \"{}\"",
        video.string())));
    const auto out = dir / "black.jpg";
    std::ofstream(out) << "old cover";
    auto r = make_video_thumbnail(video, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（候选时间点为黑帧）");
    EXPECT_EQ(read_file(out), "old cover");
}

TEST_F(Thumbnail, KnownColourComesBackFromTheJpeg) {
    const auto video = dir / "colour.mp4";
    ASSERT_TRUE(testing::make_video(video, "color=c=0x3366CC:s=64x48:r=30:d=1"));
    const auto out = dir / "colour.jpg";
    std::thread worker([&] {
        ASSERT_EQ(mf::co_initialize_ex(nullptr, mf::COINIT_APARTMENTTHREADED), win32::S_OK);  // an STA caller
        auto r = make_video_thumbnail(video, out);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(mf::co_initialize_ex(nullptr, mf::COINIT_APARTMENTTHREADED), win32::S_FALSE);
        mf::co_uninitialize();
        mf::co_uninitialize();
    });
    worker.join();

    const std::string jpeg = read_file(out);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_NE(jpeg.find("\xFF\xC0", 0, 2), std::string::npos);  // baseline frame header
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    ASSERT_EQ(tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &space), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    ASSERT_EQ(tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    const std::size_t centre = (24 * 64 + 32) * 3;
    // Limited-range video read as full range shifts colours a little.
    EXPECT_NEAR(rgb[centre + 0], 0x33, 16);
    EXPECT_NEAR(rgb[centre + 1], 0x66, 16);
    EXPECT_NEAR(rgb[centre + 2], 0xCC, 16);

    // And exactly what the conversion makes of the decoded frame, within JPEG loss.
    testing::ensure_mf_started();
    auto decoded = testing::decode_all(video, true);
    ASSERT_FALSE(decoded.frames.empty());
    KeptFrame f{decoded.frames[3].bytes, decoded.width, decoded.height, decoded.stride};
    const RgbImage expected = frame_to_rgb(f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[centre + c], expected.pixels[centre + c], 3) << c;
}

TEST_F(Thumbnail, TurnedVideosGetAnUprightCover) {
    // Stored 64 x 32, red on the left, blue on the right; the "rotate" tag is how the players
    // that honour it turn the picture (ffmpeg shows rotate=270 with red on top).
    const auto plain = dir / "plain.mp4";
    ASSERT_TRUE(
        testing::make_video(plain, "color=red:s=32x32:r=10:d=1[a];color=blue:s=32x32:r=10:d=1[b];[a][b]hstack"));
    struct Case {
        const char* tag;
        int width, height;
        int red_x, red_y, blue_x, blue_y;  // a point in each half
    } cases[] = {
        {"270", 32, 64, 16, 8, 16, 56},  // phone portrait: turned a quarter clockwise
        {"90", 32, 64, 16, 56, 16, 8},
        {"180", 64, 32, 56, 16, 8, 16},
        {"0", 64, 32, 8, 16, 56, 16},
    };
    for (const Case& c : cases) {
        const auto video = dir / fmt::format("turned{}.mp4", c.tag);
        ASSERT_TRUE(testing::run_ffmpeg(
            fmt::format("-i \"{}\" -c copy -metadata:s:v rotate={} \"{}\"", plain.string(), c.tag, video.string())));
        const auto out = dir / fmt::format("turned{}.jpg", c.tag);
        testing::ensure_mf_started();
        auto r = make_video_thumbnail(video, out);
        ASSERT_TRUE(r) << r.error();
        const std::string jpeg = read_file(out);
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
        ASSERT_EQ(tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &space), 0);
        EXPECT_EQ(std::pair(w, h), std::pair(c.width, c.height)) << c.tag;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        ASSERT_EQ(tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
        tjDestroy(tj);
        auto at = [&](int x, int y) { return &rgb[(static_cast<std::size_t>(y) * w + x) * 3]; };
        EXPECT_GT(at(c.red_x, c.red_y)[0], 200) << c.tag;
        EXPECT_LT(at(c.red_x, c.red_y)[2], 60) << c.tag;
        EXPECT_GT(at(c.blue_x, c.blue_y)[2], 200) << c.tag;
        EXPECT_LT(at(c.blue_x, c.blue_y)[0], 60) << c.tag;
    }
}

TEST_F(Thumbnail, OutputFolderMissingIsAFileError) {
    const auto video = dir / "grey.mp4";
    ASSERT_TRUE(testing::make_video(video, "color=c=gray:s=32x32:r=10:d=1"));
    auto r = make_video_thumbnail(video, dir / "no" / "such" / "x.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "创建封面文件失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ori

namespace ori {
namespace {

TEST(DamagedVideos, ProbeAndThumbnailAnswerWithErrorsOnly) {
    fake_backend();
    TempDir dir;
    const auto good = dir / "good.mp4";
    ASSERT_TRUE(testing::make_video(good, "testsrc2=s=64x48:r=30:d=1"));
    const std::string bytes = read_file(good);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.mp4", ""}, {"cut.mp4", bytes.substr(0, bytes.size() * 2 / 3)}, {"tiny.mov", bytes.substr(0, 40)}};
    std::string flipped = bytes;
    for (std::size_t i = 48; i < flipped.size(); i += 61) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    cases.emplace_back("flipped.m4v", flipped);
    for (const auto& [name, content] : cases) {
        std::ofstream(dir / name, std::ios::binary) << content;
        auto meta = probe_video(dir / name);
        if (!meta) {
            EXPECT_FALSE(meta.error().empty()) << name;
        }
        auto thumb = make_video_thumbnail(dir / name, dir / (name + ".jpg"));
        if (!thumb) {
            EXPECT_EQ(thumb.error().rfind("无法获取有效画面（", 0), 0u) << name << ": " << thumb.error();
            EXPECT_FALSE(std::filesystem::exists(dir / (name + ".jpg"))) << name;
        }
    }
}

}  // namespace
}  // namespace ori
