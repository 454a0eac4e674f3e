/*
 * Tests the video thumbnail maker at two levels: the separate steps (scaling and YUV to RGB
 * conversion of a kept frame, choosing range and matrix, stride, candidate times, black
 * detection), and the whole make_video_thumbnail run. For the whole run, the Thumbnail fixture
 * scripts per-path frames into a fake backend. Other tests feed real files made by ffmpeg and read
 * the JPEG back with TurboJPEG. Every test shares one fake backend, installed before the first
 * use, so its counters carry over between tests; tests that check counts reset them first.
 */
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

// The function-local static runs its initialiser once, even with several threads, so
// mf::set_backend is called a single time and later calls return the same instance.
testing::FakeBackend& fake_backend() {
    static std::shared_ptr<testing::FakeBackend> backend = [] {
        auto b = std::make_shared<testing::FakeBackend>();
        mf::set_backend(b);
        return b;
    }();
    return *backend;
}

// Builds a frame with stride * height luma bytes followed by half as many bytes of interleaved U/V
// pairs. For example, 4 x 3 at stride 4 gives 12 + 6 = 18 bytes. The chroma is 128, a zero colour
// difference, so every pixel decodes as grey at the given luma.
KeptFrame flat_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint8_t luma) {
    // The multiply is done in size_t, so large strides and heights do not overflow 32-bit
    // arithmetic before the * 3 / 2.
    KeptFrame f{std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * height * 3 / 2, 128), width, height,
                stride};
    std::fill(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(stride) * height, luma);
    return f;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The expected sizes fit one rule: divide the source by the smallest whole factor that brings the
// width to 480 or less. For example, 1921 needs 5, giving 384 x 216. Height floors but never drops
// below 1 (2000 x 1 gives 400 x 1).
TEST(ThumbnailSteps, ScalesToAtMost480Wide) {
    struct Case {
        std::uint32_t w, h, out_w, out_h;
    };
    const Case cases[] = {{1920, 1080, 480, 270}, {1921, 1080, 384, 216}, {400, 300, 400, 300},
                          {480, 10, 480, 10},     {481, 3, 240, 1},       {2000, 1, 400, 1}};
    for (const Case& c : cases) {
        // Odd widths get a stride rounded up to even, e.g. 1921 gets 1922, so the interleaved
        // chroma pairs fit each row.
        const RgbImage image = frame_to_rgb(flat_frame(c.w, c.h, c.w + (c.w & 1), 90));
        EXPECT_EQ(image.width, c.out_w) << c.w;
        EXPECT_EQ(image.height, c.out_h) << c.w;
        EXPECT_EQ(image.pixels.size(), std::size_t{c.out_w} * c.out_h * 3);
    }
}

TEST(ThumbnailSteps, ConvertsByTheFramesRangeAndMatrix) {
    // One pixel pair of each colour as its encoder writes it; the result must be the colour.
    struct Case {
        const char* what;
        YuvColour colour;
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    };
    using M = std::uint32_t;
    const M bt601 = mf::MFVideoTransferMatrix_BT601, bt709 = mf::MFVideoTransferMatrix_BT709,
            bt2020 = mf::MFVideoTransferMatrix_BT2020_10;
    // Each case is a flat 2 x 2 frame whose single chroma pair gives one colour. For example,
    // limited grey 126 maps to (126 - 16) * 255 / 219, about 128.
    const Case cases[] = {
        {"limited black", {false, bt601}, 16, 128, 128, 0, 0, 0},
        {"limited white", {false, bt709}, 235, 128, 128, 255, 255, 255},
        {"limited grey", {false, bt601}, 126, 128, 128, 128, 128, 128},
        {"full black", {true, bt601}, 0, 128, 128, 0, 0, 0},
        {"full white", {true, bt601}, 255, 128, 128, 255, 255, 255},
        {"BT.601 red", {false, bt601}, 81, 90, 240, 255, 0, 0},
        {"BT.601 green", {false, bt601}, 145, 54, 34, 0, 255, 0},
        {"BT.601 blue", {false, bt601}, 41, 240, 110, 0, 0, 255},
        {"BT.709 red", {false, bt709}, 63, 102, 240, 255, 0, 0},
        {"BT.709 green", {false, bt709}, 173, 42, 26, 0, 255, 0},
        {"BT.709 blue", {false, bt709}, 32, 240, 118, 0, 0, 255},
        {"full BT.601 red", {true, bt601}, 76, 85, 255, 255, 0, 0},
        {"BT.2020 red", {false, bt2020}, 74, 97, 240, 255, 0, 0},
    };
    for (const Case& c : cases) {
        KeptFrame f = flat_frame(2, 2, 2, c.y);
        // In a 2 x 2 frame at stride 2 the luma takes bytes 0 to 3, so bytes 4 and 5 are the only
        // U and V.
        f.bytes[4] = c.u;
        f.bytes[5] = c.v;
        f.colour = c.colour;
        const RgbImage image = frame_to_rgb(f);
        // A tolerance of 2 allows for rounding in the conversion; only the first pixel is checked,
        // since all four share the same chroma.
        EXPECT_NEAR(image.pixels[0], c.r, 2) << c.what;
        EXPECT_NEAR(image.pixels[1], c.g, 2) << c.what;
        EXPECT_NEAR(image.pixels[2], c.b, 2) << c.what;
    }
}

// The cases expect these defaults. With no range tag the frame is read as limited range. With no
// matrix tag, heights up to 576 get BT.601 and taller ones BT.709. Tag values it does not know
// (99) are treated as absent, so 1080 gets limited BT.709.
TEST(ThumbnailSteps, ColourFromTheTypeWithDefaultsByHeight) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> range, matrix;
        std::uint32_t height;
        YuvColour expected;
    };
    const Case cases[] = {
        {"untagged SD", std::nullopt, std::nullopt, 480, {false, mf::MFVideoTransferMatrix_BT601}},
        {"untagged 576", std::nullopt, std::nullopt, 576, {false, mf::MFVideoTransferMatrix_BT601}},
        {"untagged HD", std::nullopt, std::nullopt, 720, {false, mf::MFVideoTransferMatrix_BT709}},
        {"tagged BT.601 HD", mf::MFNominalRange_16_235, mf::MFVideoTransferMatrix_BT601, 1080,
         {false, mf::MFVideoTransferMatrix_BT601}},
        {"full range BT.709", mf::MFNominalRange_0_255, mf::MFVideoTransferMatrix_BT709, 360,
         {true, mf::MFVideoTransferMatrix_BT709}},
        {"BT.2020", std::nullopt, mf::MFVideoTransferMatrix_BT2020_12, 2160,
         {false, mf::MFVideoTransferMatrix_BT2020_12}},
        {"unknown matrix value", 99u, 99u, 1080, {false, mf::MFVideoTransferMatrix_BT709}},
    };
    for (const Case& c : cases) {
        mf::MediaType type;
        if (c.range) type.set_uint32(mf::MF_MT_VIDEO_NOMINAL_RANGE, *c.range);
        if (c.matrix) type.set_uint32(mf::MF_MT_YUV_MATRIX, *c.matrix);
        // frame_yuv_colour reads only the two attributes set here, and falls back to the height
        // when one is absent.
        EXPECT_EQ(frame_yuv_colour(type, c.height), c.expected) << c.what;
    }
}

TEST(ThumbnailSteps, OddHeightFrameMissingItsLastHalfChromaRow) {
    // 4 x 3 at stride 4: a kept copy may hold just 3 * 4 * 3 / 2 = 18 bytes, so the second
    // chroma row has only its first pair.
    KeptFrame f = flat_frame(4, 3, 4, 100);
    f.colour = {true, mf::MFVideoTransferMatrix_BT601};
    ASSERT_EQ(f.bytes.size(), 18u);
    // These numbers are full range, so U and V count from 128: 200 - 128 = 72 and 50 - 128 = -78.
    f.bytes[16] = 200;  // U = 72
    f.bytes[17] = 50;   // V = -78
    const RgbImage image = frame_to_rgb(f);
    ASSERT_EQ(image.height, 3u);
    // The RGB output has 3 bytes per pixel, so row 2 of a 4-wide image starts at 2 * 4 * 3 = 24.
    const std::size_t row2 = 2 * 4 * 3;
    EXPECT_EQ(image.pixels[row2 + 0], 0);    // 100 - 109.4, clamped
    EXPECT_EQ(image.pixels[row2 + 1], 131);  // 100 - 24.8 + 55.7
    EXPECT_EQ(image.pixels[row2 + 2], 228);  // 100 + 127.6
    // Pixels 2 and 3 of the last row would use the absent chroma pair; the expectation is plain
    // grey at luma 100, not stray bytes.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(image.pixels[row2 + 2 * 3 + c], 100);  // no chroma: grey
}

TEST(ThumbnailSteps, StrideAndCandidateRules) {
    // A stride at least as wide as the frame is kept as given.
    EXPECT_EQ(frame_stride(2048, 1920), 2048u);
    // With no stride, the width is rounded up to a multiple of 16: 1918 becomes 1920.
    EXPECT_EQ(frame_stride(std::nullopt, 1918), 1920u);
    // A stride narrower than the width (1900 < 1920) is not used; the 16-aligned width is expected
    // instead.
    EXPECT_EQ(frame_stride(1900, 1920), 1920u);
    // A negative stride arrives as a wrapped uint32, and the expected stride is its magnitude.
    EXPECT_EQ(frame_stride(static_cast<std::uint32_t>(-1920), 1920), 1920u);  // bottom-up stride
    using V = std::vector<std::int64_t>;
    // Times are in 100 ns units: 1'000'000 is 0.1 s and 200'000 is 0.02 s. The middle of the
    // duration is added between them only when it is above 100'000. So 200'001 halves to 100'000
    // and adds nothing, while 200'002 adds 100'001.
    EXPECT_EQ(candidate_times(std::nullopt), (V{1'000'000, 200'000}));
    EXPECT_EQ(candidate_times(200'001), (V{1'000'000, 200'000}));
    EXPECT_EQ(candidate_times(200'002), (V{1'000'000, 100'001, 200'000}));
    EXPECT_EQ(candidate_times(600'000'000), (V{1'000'000, 300'000'000, 200'000}));
}

// Black detection samples luma at a fixed step. A sampled value of 24 still counts as black, and
// 25 does not.
TEST(ThumbnailSteps, BlackThreshold) {
    KeptFrame f = flat_frame(640, 480, 640, 24);
    EXPECT_TRUE(is_black_frame(f));
    // 640 * 480 / 4096 = 75, so bytes at multiples of 75 are the ones looked at.
    const std::size_t step = 640 * 480 / 4096;  // 75
    f.bytes[step * 7] = 25;
    EXPECT_FALSE(is_black_frame(f));
    f.bytes[step * 7] = 24;
    // Byte 526 lies between samples 525 and 600, so even 255 there leaves the frame black.
    f.bytes[step * 7 + 1] = 255;  // between the sampled bytes
    EXPECT_TRUE(is_black_frame(f));
    // Chroma never counts.
    f.bytes[640 * 480] = 255;
    EXPECT_TRUE(is_black_frame(f));
}

class Thumbnail : public ::testing::Test {
protected:
    // Calling fake_backend() here makes sure the fake is installed before any test body reaches
    // the thumbnail code.
    void SetUp() override { fake_backend(); }
    // Writes a one-byte placeholder so the path exists on disk, then registers the script with the
    // fake backend under that path string.
    std::filesystem::path scripted(const std::string& name, FakeScript script) {
        auto path = dir / name;
        std::ofstream(path) << "x";
        fake_backend().script(path.string(), std::move(script));
        return path;
    }
    TempDir dir;
};

// A sample at time (100 ns units) with every byte set to luma; the 0 is its status, and the
// read-failure test uses E_FAIL in that place.
FakeFrame frame_at(std::int64_t time, std::size_t bytes, std::uint8_t luma) {
    return FakeFrame{time, true, std::vector<std::uint8_t>(bytes, luma), 0, false};
}

TEST_F(Thumbnail, MissingStrideUsesSixteenAlignedWidthAndShortCopiesAreNeverKept) {
    // 18 wide, 4 high, no stride attribute: stride 32, need 4 * 32 * 3 / 2 = 192 bytes.
    FakeScript s;
    // The stride is left out, so the expected stride is 18 rounded up to 32, and a frame needs 192
    // bytes.
    s.native = testing::video_type(mf::pack_2_uint32(18, 4), std::nullopt);
    s.current = s.native;
    // Both frames are one byte short of 192, so neither may be kept, even the one at the 0.1 s
    // target. The run must fail and leave no output file.
    s.frames = {frame_at(0, 191, 200), frame_at(2'000'000, 191, 200)};
    const auto short_video = scripted("short.mp4", s);
    const auto out = dir / "short.jpg";
    auto r = make_video_thumbnail(short_video, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（视频过短，未读取到目标时间点的帧）");
    EXPECT_FALSE(std::filesystem::exists(out));

    // The same script with exactly 192 bytes succeeds, which shows that the byte count alone
    // decided the failure.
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
    // The first frame is kept although black. Later frames before the target are passed over while
    // a frame is already kept.
    s.frames = {frame_at(0, 48, 10),          // kept first, black
                frame_at(500'000, 48, 10),    // skipped: before the target while a frame is kept
                frame_at(1'000'000, 48, 180), // the target
                frame_at(1'100'000, 48, 10)};
    const auto path = scripted("target.mp4", s);
    // Counters live on the shared backend, so they are reset before this run.
    fake_backend().reader_opens = 0;
    fake_backend().low_latency_opens = 0;
    fake_backend().reads = 0;
    auto ok = make_video_thumbnail(path, dir / "t.jpg");
    ASSERT_TRUE(ok) << ok.error();
    // One reader, asked for a single picture, read up to the first candidate's target.
    EXPECT_EQ(fake_backend().reader_opens.load(), 1);
    EXPECT_EQ(fake_backend().low_latency_opens.load(), 1);
    // Frames at 0, 0.05 s and 0.1 s are read. The run stops at the target, so the frame at 0.11 s
    // is never read.
    EXPECT_EQ(fake_backend().reads.load(), 3);
}

TEST_F(Thumbnail, LaterCandidatesGoOnWhereTheFirstStoppedAndEarlierOnesAreAlreadyThere) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    s.duration = 40'000'000;  // candidates at 0.1 s, 2 s and 0.02 s
    // Every frame is black. The 0.1 s candidate reads the first three frames. The 2 s candidate
    // carries on with 1 s and 2 s, giving 5 reads. The 0.02 s candidate takes the 0.03 s frame,
    // which was already read.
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

    // Only the 0.03 s frame becomes bright, so success here can only come from the last candidate,
    // using a frame read earlier.
    s.frames[1].bytes.assign(48, 200);  // the frame the 0.02 s candidate takes
    auto ok = make_video_thumbnail(scripted("late.mp4", s), dir / "l.jpg");
    EXPECT_TRUE(ok) << ok.error();
}

TEST_F(Thumbnail, ReadFailureDropsTheKeptFrameAndReportsTheLastFailure) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(16, 2), std::nullopt, 16);
    s.current = s.native;
    // A bright frame is read first, then a read that fails with no bytes. The expected error shows
    // the kept bright frame is not used.
    s.frames = {frame_at(0, 48, 200), FakeFrame{0, true, {}, win32::E_FAIL, false}};
    auto r = make_video_thumbnail(scripted("fail.mp4", s), dir / "f.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（读取视频帧失败: scripted read failure (0x80004005)）");

    FakeScript zero = s;
    // The reported output type has zero width; only the current type changes, and the native one
    // is as before.
    zero.current = testing::video_type(mf::pack_2_uint32(0, 2), std::nullopt);
    r = make_video_thumbnail(scripted("zero.mp4", zero), dir / "z.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（分辨率异常）");

    FakeScript refused = s;
    // No current type: the expected error carries the backend's text for a refused media type.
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
    // All 700 samples stay at time 0, so no target is ever reached and every one is dim.
    for (int i = 0; i < 700; ++i) s.frames.push_back(frame_at(0, 48, 5));  // never reaching a target
    const auto path = scripted("long.mp4", s);
    fake_backend().reads = 0;
    auto r = make_video_thumbnail(path, dir / "l.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（候选时间点为黑帧）");
    // There is no duration, so there are two candidates, and 600 reads in total shows the cap is
    // shared between them, not counted per candidate.
    EXPECT_EQ(fake_backend().reads.load(), 600);  // both candidates from the same 600 samples
}

TEST_F(Thumbnail, BlackStartLongerThan600FramesFailsAndKeepsTheOldCover) {
    // 100 fps, 14 s: the middle candidate (7 s) lies beyond 600 samples.
    const auto video = dir / "black.mp4";
    // 1 s of black at 100 fps, then 13 s of pattern. The 0.1 s and 0.02 s candidates fall in the
    // black. The 7 s middle is frame 700, past the 600-sample cap.
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format(
        "-filter_complex \"color=c=black:s=32x32:r=100:d=1[a];testsrc2=s=32x32:r=100:d=13[b];[a][b]concat=n=2:v=1:a=0\" "
        "-c:v libx264 -pix_fmt yuv420p \"{}\"",
        video.string())));
    const auto out = dir / "black.jpg";
    // The output is pre-filled so the test can show a failed run leaves an existing file
    // unchanged.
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
    // The thumbnail is made on a thread that has already joined a single-threaded apartment.
    // S_FALSE from the second co_initialize_ex shows the thread is still in that apartment after
    // the call. Each successful co_initialize_ex, S_FALSE included, needs its own co_uninitialize,
    // hence the two calls.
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
    // The cover is expected to be encoded with 4:2:0 chroma subsampling.
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    ASSERT_EQ(tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    // The pixel at x 32, y 24, the centre of 64 x 48, three bytes each.
    const std::size_t centre = (24 * 64 + 32) * 3;
    EXPECT_NEAR(rgb[centre + 0], 0x33, 6);
    EXPECT_NEAR(rgb[centre + 1], 0x66, 6);
    EXPECT_NEAR(rgb[centre + 2], 0xCC, 6);

    // And exactly what the conversion makes of the decoded frame, within JPEG loss.
    testing::ensure_mf_started();
    // Decodes the same file directly so the conversion of one of its frames can be compared with
    // the JPEG.
    auto decoded = testing::decode_all(video, true);
    ASSERT_FALSE(decoded.frames.empty());
    // The clip is untagged and 48 high, so this uses the same limited-range BT.601 the default
    // rule picks for it.
    KeptFrame f{decoded.frames[3].bytes, decoded.width, decoded.height, decoded.stride, 0,
                YuvColour{false, mf::MFVideoTransferMatrix_BT601}};
    const RgbImage expected = frame_to_rgb(f);
    // The tolerance of 3 covers JPEG loss only; any larger gap means the thumbnail converted
    // differently from frame_to_rgb.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[centre + c], expected.pixels[centre + c], 3) << c;
}

// The RGB pixels of a JPEG file, decoded with TurboJPEG.
struct DecodedJpeg {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Returns the first of the three RGB bytes of pixel (x, y); there is no bounds check, so
    // callers must check rgb is not empty.
    const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};
// On a bad header rgb stays empty; on a failed decompress it is cleared. Callers test rgb.empty()
// rather than the size fields.
DecodedJpeg decode_jpeg(const std::filesystem::path& file) {
    const std::string jpeg = read_file(file);
    DecodedJpeg out;
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    if (tjDecompressHeader3(tj, data, jpeg.size(), &out.width, &out.height, &sub, &space) == 0) {
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
        if (tjDecompress2(tj, data, jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
            out.rgb.clear();
    }
    tjDestroy(tj);
    return out;
}

TEST_F(Thumbnail, CoverShowsTheVideosOwnColours) {
    // Stripes of known colours, made in RGB and turned into YUV by the tool with the matrix and
    // range named, tagged (or not) as named. The cover must show the colours themselves: black
    // and white at the ends of the scale, primaries at full strength.
    struct Stripe {
        const char* colour;
        int r, g, b;
    };
    struct Case {
        const char* what;
        int stripe_width, height;
        std::vector<Stripe> stripes;
        std::string encode;  // the conversion to YUV and the tags
    };
    // Black and white check the ends of the scale, where range handling shows most.
    const std::vector<Stripe> black_white = {{"black", 0, 0, 0}, {"white", 255, 255, 255}};
    const std::vector<Stripe> primaries = {{"red", 255, 0, 0}, {"0x00FF00", 0, 255, 0}, {"blue", 0, 0, 255}};
    const Case cases[] = {
        {"limited range black and white", 32, 32, black_white,
         "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p"},
        {"full range black and white", 32, 32, black_white,
         "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p -color_range pc"},
        {"BT.709 tagged", 32, 32, primaries,
         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 -color_primaries bt709 "
         "-color_trc bt709"},
        {"BT.601 tagged", 32, 32, primaries,
         "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p -colorspace smpte170m "
         "-color_primaries smpte170m -color_trc smpte170m"},
        {"untagged HD, taken as BT.709", 432, 720, primaries,
         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p"},
        {"untagged SD, taken as BT.601", 64, 480, primaries,
         "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p"},
    };
    // The pipeline is started once before the loop; each case then makes and reads its own file.
    testing::ensure_mf_started();
    int n = 0;
    for (const Case& c : cases) {
        std::string inputs, labels;
        for (std::size_t i = 0; i < c.stripes.size(); ++i) {
            // Each stripe is a solid RGB source of 0.3 s at 30 fps, labelled s0, s1 and so on for
            // hstack to join side by side.
            inputs += fmt::format("color=c={}:s={}x{}:r=30:d=0.3,format=rgb24[s{}];", c.stripes[i].colour,
                                  c.stripe_width, c.height, i);
            labels += fmt::format("[s{}]", i);
        }
        const auto video = dir / fmt::format("colours{}.mp4", n);
        const auto out = dir / fmt::format("colours{}.jpg", n++);
        // The encode string decides both the RGB-to-YUV conversion and the tags, so the untagged
        // cases rely on the height default alone.
        ASSERT_TRUE(testing::run_ffmpeg(fmt::format("-f lavfi -i \"{}{}hstack=inputs={}\" {} -c:v libx264 \"{}\"",
                                                    inputs, labels, c.stripes.size(), c.encode, video.string())))
            << c.what;
        auto r = make_video_thumbnail(video, out);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        const DecodedJpeg jpeg = decode_jpeg(out);
        ASSERT_FALSE(jpeg.rgb.empty()) << c.what;
        // Positions are taken from the decoded size, since wide sources are scaled. 432 * 3 = 1296
        // wide is divided by 3 to give 432, so stripes are measured in the output.
        const int stripe = jpeg.width / static_cast<int>(c.stripes.size());
        for (std::size_t i = 0; i < c.stripes.size(); ++i) {
            // Sampling the middle of each stripe at mid-height keeps away from chroma bleeding at
            // the stripe edges.
            const unsigned char* p = jpeg.at(stripe * static_cast<int>(i) + stripe / 2, jpeg.height / 2);
            const Stripe& s = c.stripes[i];
            EXPECT_NEAR(p[0], s.r, 6) << c.what << ", " << s.colour;
            EXPECT_NEAR(p[1], s.g, 6) << c.what << ", " << s.colour;
            EXPECT_NEAR(p[2], s.b, 6) << c.what << ", " << s.colour;
        }
    }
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
    // Each case copies the same stream without re-encoding and only changes the rotate tag. So
    // size and colour positions depend on the tag alone.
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
        // 90 and 270 swap width and height; 0 and 180 keep 64 x 32.
        EXPECT_EQ(std::pair(w, h), std::pair(c.width, c.height)) << c.tag;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        ASSERT_EQ(tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
        tjDestroy(tj);
        auto at = [&](int x, int y) { return &rgb[(static_cast<std::size_t>(y) * w + x) * 3]; };
        // Checking both a high main channel and a low opposite one tells red from blue, and from
        // the grey a blend would give.
        EXPECT_GT(at(c.red_x, c.red_y)[0], 200) << c.tag;
        EXPECT_LT(at(c.red_x, c.red_y)[2], 60) << c.tag;
        EXPECT_GT(at(c.blue_x, c.blue_y)[2], 200) << c.tag;
        EXPECT_LT(at(c.blue_x, c.blue_y)[0], 60) << c.tag;
    }
}

TEST_F(Thumbnail, SoundOnlyFileIsSaidToHaveNoPicture) {
    const auto sound = dir / "sound.mp4";
    // A file with only an AAC sine track and no video stream.
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format("-f lavfi -i sine=d=0.5 -c:a aac \"{}\"", sound.string())));
    auto meta = probe_video(sound);
    // probe_video and make_video_thumbnail are expected to report the same cause; the thumbnail
    // wraps it in its common prefix.
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "该文件没有视频画面");
    const auto out = dir / "sound.jpg";
    auto r = make_video_thumbnail(sound, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取有效画面（该文件没有视频画面）");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Thumbnail, OutputFolderMissingIsAFileError) {
    const auto video = dir / "grey.mp4";
    ASSERT_TRUE(testing::make_video(video, "color=c=gray:s=32x32:r=10:d=1"));
    // The folder does not exist, so the JPEG cannot be created. That error is expected without the
    // prefix that picture failures carry.
    auto r = make_video_thumbnail(video, dir / "no" / "such" / "x.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "创建封面文件失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ori

namespace ori {
namespace {

TEST(DamagedVideos, ProbeAndThumbnailAnswerWithErrorsOnly) {
    // There is no fixture here, so the shared backend is installed directly, as the fixture's
    // SetUp would do.
    fake_backend();
    TempDir dir;
    const auto good = dir / "good.mp4";
    ASSERT_TRUE(testing::make_video(good, "testsrc2=s=64x48:r=30:d=1"));
    const std::string bytes = read_file(good);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.mp4", ""}, {"cut.mp4", bytes.substr(0, bytes.size() * 2 / 3)}, {"tiny.mov", bytes.substr(0, 40)}};
    std::string flipped = bytes;
    // XOR with 0x5A changes every 61st byte from offset 48 onward, leaving the first 48 bytes as
    // they were.
    for (std::size_t i = 48; i < flipped.size(); i += 61) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    cases.emplace_back("flipped.m4v", flipped);
    for (const auto& [name, content] : cases) {
        std::ofstream(dir / name, std::ios::binary) << content;
        auto meta = probe_video(dir / name);
        // Either outcome is allowed; the test requires only that a failure comes with a message
        // and does not crash.
        if (!meta) {
            EXPECT_FALSE(meta.error().empty()) << name;
        }
        auto thumb = make_video_thumbnail(dir / name, dir / (name + ".jpg"));
        if (!thumb) {
            // rfind with position 0 checks the message starts with the prefix. A failed thumbnail
            // must also leave no JPEG behind.
            EXPECT_EQ(thumb.error().rfind("无法获取有效画面（", 0), 0u) << name << ": " << thumb.error();
            EXPECT_FALSE(std::filesystem::exists(dir / (name + ".jpg"))) << name;
        }
    }
}

}  // namespace
}  // namespace ori
