/*
 * Checks probe_video, which opens a video and returns a VideoMeta (size, frame rate, duration in
 * ms and an optional risk text) or an error string. It also checks the helpers for JSON output,
 * extension rules, the bit-rate rule, error text and property conversion. Files made with the
 * ffmpeg tool go through the real platform. Paths registered with the single process-wide
 * FakeBackend get scripted answers while the file itself still exists on disk at a chosen size.
 * Expected texts are compared exactly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/video_meta.h"
#include "tests/mf/test_support.h"
#include "tests/mfthumb/fake_mf.h"

namespace ori {
namespace {

using testing::FakeScript;
using testing::TempDir;

// The fake is created and installed as the platform backend on first use and stays installed for
// the rest of the process. Unscripted paths still reach the real backend.
testing::FakeBackend& fake() {
    static std::shared_ptr<testing::FakeBackend> backend = [] {
        auto b = std::make_shared<testing::FakeBackend>();
        mf::set_backend(b);
        return b;
    }();
    return *backend;
}

class Probe : public ::testing::Test {
protected:
    // Makes sure the fake is installed before any probe runs.
    void SetUp() override { fake(); }
    // A file on disk of `bytes` bytes whose reader answers from `script`.
    std::filesystem::path scripted(const std::string& name, FakeScript script, std::size_t bytes = 16) {
        // The file is written with `bytes` bytes, since its size feeds the bit-rate rule. The
        // script is keyed by path.string().
        auto path = dir / name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        fake().script(path.string(), std::move(script));
        return path;
    }
    TempDir dir;
};

TEST(VideoMetaJson, KeysInOrderAndNoNullRisk) {
    // Keys come out in field order. A duration above 32 bits is printed whole, and an absent
    // kfRisk omits the key rather than writing null.
    VideoMeta meta{1920, 1080, 30000, 1001, 12'345'678'901ull, std::nullopt};
    EXPECT_EQ(serialize_video_meta(meta),
              R"({"width":1920,"height":1080,"fpsNum":30000,"fpsDen":1001,"durationMs":12345678901})");
    meta.kfRisk = "编码结构异常：整条视频没有关键帧";
    EXPECT_EQ(serialize_video_meta(meta),
              R"({"width":1920,"height":1080,"fpsNum":30000,"fpsDen":1001,"durationMs":12345678901,)"
              R"("kfRisk":"编码结构异常：整条视频没有关键帧"})");
}

TEST(ProbeRules, Mp4FamilyByExtension) {
    // Matching ignores case and looks only at the last extension of the final path part. A name
    // that is only ".mp4" counts as having no extension, and a trailing space breaks the match.
    const std::pair<const char*, bool> cases[] = {
        {"CLIP.MP4", true}, {"a.M4v", true},   {"x.mov", true},  {"dir.mp4/x.webm", false},
        {"x.webm", false},  {"noext", false},  {".mp4", false},  {"a.mp4.bak", false},
        {"a.tar.mov", true}, {"a.mp4 ", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_mp4_family(name), expected) << name;
}

TEST(ProbeRules, BitRateAboveOneHundredFiftyMbps) {
    // The arguments are bytes and milliseconds: 200,000,000 bytes * 8 / 10 s = 160 Mbps. Exactly
    // 150 passes; anything above is reported, rounded to whole Mbps.
    EXPECT_EQ(bit_rate_risk(200'000'000, 10'000), "码率过高（约 160 Mbps），多数设备无法实时解码");
    EXPECT_EQ(bit_rate_risk(187'500'000, 10'000), std::nullopt);  // exactly 150.0
    EXPECT_EQ(bit_rate_risk(187'500'001, 10'000), "码率过高（约 150 Mbps），多数设备无法实时解码");
    // Halves go to the even neighbour.
    EXPECT_EQ(bit_rate_risk(190'625'000, 10'000), "码率过高（约 152 Mbps），多数设备无法实时解码");
    // 190,625,000 * 8 / 10 = 152.5 Mbps, shown as 152 above; 191,875,000 gives 153.5, shown as
    // 154.
    EXPECT_EQ(bit_rate_risk(191'875'000, 10'000), "码率过高（约 154 Mbps），多数设备无法实时解码");
    // A zero duration gives no risk instead of dividing by zero.
    EXPECT_EQ(bit_rate_risk(200'000'000, 0), std::nullopt);
}

TEST_F(Probe, RealVideoGivesItsGeometry) {
    const auto video = dir / "clip.mp4";
    ASSERT_TRUE(testing::make_video(video, "testsrc2=s=64x48:r=25:d=2"));
    // A real 2 s clip at 25 fps gives a rate of 25/1, a duration within 50 ms of 2000, and no risk
    // text.
    auto meta = probe_video(video);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->width, 64u);
    EXPECT_EQ(meta->height, 48u);
    EXPECT_EQ(meta->fpsNum, 25u);
    EXPECT_EQ(meta->fpsDen, 1u);
    EXPECT_NEAR(static_cast<double>(meta->durationMs), 2000.0, 50.0);
    EXPECT_EQ(meta->kfRisk, std::nullopt);
}

TEST_F(Probe, MissingFileCannotBeOpened) {
    // The error starts with the open-failure prefix and ends with the code in hex: 0x80070002, the
    // wrapped file-not-found code.
    auto meta = probe_video(dir / "missing.mp4");
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().rfind("打开视频失败: ", 0), 0u) << meta.error();
    EXPECT_NE(meta.error().find("(0x80070002)"), std::string::npos) << meta.error();
}

TEST_F(Probe, FrameRateAndDurationRules) {
    struct Case {
        std::optional<std::uint64_t> rate;
        std::optional<std::uint64_t> duration;
        std::uint32_t num, den;
        std::uint64_t ms;
    };
    // An absent rate, or a zero numerator, yields 0/0. Duration in 100 ns ticks is truncated to
    // ms: 12,345,678 ticks gives 1234, 9,999 gives 0, and absent gives 0.
    const Case cases[] = {
        {std::nullopt, 12'345'678, 0, 0, 1234},
        {mf::pack_2_uint32(0, 1), std::nullopt, 0, 0, 0},
        {mf::pack_2_uint32(30000, 1001), 9'999, 30000, 1001, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        FakeScript s;
        // The size 640x360 is packed with the width in the high half. The .webm names are outside
        // the mp4 family.
        s.native = testing::video_type(mf::pack_2_uint32(640, 360), c.rate);
        s.duration = c.duration;
        auto meta = probe_video(scripted(fmt::format("rate{}.webm", i++), s));
        ASSERT_TRUE(meta) << meta.error();
        EXPECT_EQ(meta->width, 640u);
        EXPECT_EQ(meta->height, 360u);
        EXPECT_EQ(meta->fpsNum, c.num);
        EXPECT_EQ(meta->fpsDen, c.den);
        EXPECT_EQ(meta->durationMs, c.ms);
        EXPECT_EQ(meta->kfRisk, std::nullopt);
    }
}

TEST_F(Probe, NoFrameSizeIsTheBareErrorWithOneLogLine) {
    FakeScript s;
    // With no frame size, the error is the bare attribute-not-found text with its code and no
    // prefix. One line naming the path goes to stdout.
    s.native = testing::video_type(std::nullopt, mf::pack_2_uint32(30, 1));
    const auto path = scripted("nosize.mp4", s);
    ::testing::internal::CaptureStdout();
    auto meta = probe_video(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "The requested attribute was not found. (0xC00D36E6)");
    EXPECT_EQ(out, fmt::format("[probe] {} 无分辨率信息: {}\n", path.string(), meta.error()));
}

TEST_F(Probe, ReaderFailuresCarryTheErrorInformation) {
    FakeScript open;
    // The open-failure text uses the error information's description, with its trailing spaces and
    // line break trimmed.
    open.open_error = mf::MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    open.open_description = "无法识别的容器  \r\n";
    auto meta = probe_video(scripted("open.mp4", open));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "打开视频失败: 无法识别的容器 (0xC00D36C4)");

    FakeScript nostream;  // no video stream: said in words, not with the reader's stream-number text
    // An empty script has no native type, so the reader reports no video stream.
    meta = probe_video(scripted("audio.mp4", nostream));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "该文件没有视频画面");
}

TEST_F(Probe, FaultInsideTheProbeThread) {
    FakeScript s;
    // An exception thrown inside the reader is caught and turned into a fixed error text instead
    // of escaping probe_video.
    s.throw_on_native_type = true;
    auto meta = probe_video(scripted("fault.mp4", s));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "探测线程崩溃");
}

TEST_F(Probe, BitRateRuleUsesTheFileSize) {
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(640, 360), mf::pack_2_uint32(30, 1));
    // 100,000 ticks is 10 ms, and 200,000 bytes * 8 / 0.01 s = 160 Mbps, above the limit.
    s.duration = 100'000;  // 10 ms
    auto meta = probe_video(scripted("x.webm", s, 200'000));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->kfRisk, "码率过高（约 160 Mbps），多数设备无法实时解码");
}

TEST_F(Probe, KeyframeTextWinsOverTheBitRate) {
    const auto video = dir / "CLIP.MP4";
    // keyint 1000 with scenecut off leaves one keyframe at the start of the 10 s clip. CLIP.MP4
    // falls in the mp4 family by its extension.
    ASSERT_TRUE(testing::make_video(video, "testsrc2=s=64x48:r=10:d=10", "keyint=1000:min-keyint=1000:scenecut=0"));
    auto plain = probe_video(video);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->kfRisk, "编码结构异常：片尾约 10 秒没有关键帧");

    // Same file, but its source claims 1 ms: far above 150 Mbps, still only the keyframe text.
    FakeScript s;
    s.native = testing::video_type(mf::pack_2_uint32(64, 48), mf::pack_2_uint32(10, 1));
    // 10,000 ticks is reported as 1 ms, which is far above the bit-rate limit. The keyframe text
    // is still the only risk, so it takes precedence.
    s.duration = 10'000;
    fake().script(video.string(), s);
    auto meta = probe_video(video);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->durationMs, 1u);
    EXPECT_EQ(meta->kfRisk, "编码结构异常：片尾约 10 秒没有关键帧");
}

TEST_F(Probe, WorksFromASingleThreadedApartment) {
    const auto video = dir / "sta.mp4";
    ASSERT_TRUE(testing::make_video(video, "testsrc2=s=32x32:r=10:d=1"));
    std::thread caller([&] {
        // The caller is a single-threaded apartment, and probe_video still succeeds.
        ASSERT_EQ(mf::co_initialize_ex(nullptr, mf::COINIT_APARTMENTTHREADED), win32::S_OK);
        auto meta = probe_video(video);
        EXPECT_TRUE(meta) << meta.error();
        // The worker rule on this thread itself: works and leaves the apartment alone.
        auto direct = probe_worker(video);
        EXPECT_TRUE(direct) << direct.error();
        // S_FALSE shows the thread is still in its own single-threaded apartment after
        // probe_worker. The two uninitialise calls balance this call and the first one.
        EXPECT_EQ(mf::co_initialize_ex(nullptr, mf::COINIT_APARTMENTTHREADED), win32::S_FALSE);
        mf::co_uninitialize();
        mf::co_uninitialize();
    });
    caller.join();
}

TEST_F(Probe, FailedComInitialisationStopsTheWork) {
    // A forced initialisation failure is reported with its code instead of a file error. It is
    // cleared right after, so later tests are unaffected.
    mf::set_co_initialize_failure_for_testing(win32::E_OUTOFMEMORY);
    auto meta = probe_video(dir / "any.mp4");
    mf::set_co_initialize_failure_for_testing(std::nullopt);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "COM 初始化失败: 0x8007000E");
}

TEST(ErrorText, PrefersErrorInformationAndTrims) {
    // The restricted description wins over the plain one, with its trailing tab and line break
    // trimmed.
    mf::set_error_info(0, std::make_shared<mf::ErrorInfo>("plain", "restricted\t\n"));
    EXPECT_EQ(error_text(win32::E_FAIL), "restricted (0x80004005)");
    mf::set_error_info(0, std::make_shared<mf::ErrorInfo>("plain"));
    EXPECT_EQ(error_text(win32::E_FAIL), "plain (0x80004005)");
    // One read consumes the error information, so the third call falls back to the system text for
    // the code, without its "\r\n".
    EXPECT_EQ(error_text(win32::E_FAIL), "Unspecified error (0x80004005)");
    // A code with no system text shows as hex only.
    EXPECT_EQ(error_text(static_cast<mf::Hresult>(0x8123ABCDu)), "0x8123ABCD");
}

TEST(PropToU64, ClearsInBothCases) {
    mf::PropVariant pv;
    // prop_to_u64 clears the variant whether conversion succeeds or not; a string yields nullopt.
    pv.value = std::uint64_t{12'345'678};
    EXPECT_EQ(prop_to_u64(pv), 12'345'678u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pv.value));
    pv.value = std::string("x");
    EXPECT_EQ(prop_to_u64(pv), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pv.value));
}

}  // namespace
}  // namespace ori
