// A failed platform start is the answer of every later user, and is never tried again. Its own
// program, since the outcome lasts for the whole process.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "media/transcode.h"
#include "media/transcode_internal.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/thumbnail.h"
#include "tests/mf/test_support.h"
#include "tests/mfthumb/fake_mf.h"

namespace ori {
namespace {

TEST(MediaFoundationStart, FailureIsAnsweredForeverAfter) {
    auto backend = std::make_shared<testing::FakeBackend>();
    backend->startup_result = [] { return mf::fail_with(win32::E_FAIL, "媒体组件不可用\r\n"); };
    mf::set_backend(backend);
    const std::string expected = "媒体组件不可用 (0x80004005)";

    testing::TempDir dir;
    const auto video = dir / "v.mp4";
    ASSERT_TRUE(testing::make_video(video, "testsrc2=s=32x32:r=15:d=1"));

    // Concurrent first users wait for the one start.
    std::vector<std::thread> probes;
    std::vector<std::string> answers(8);
    for (int i = 0; i < 8; ++i)
        probes.emplace_back([&, i] {
            auto r = probe_video(video);
            answers[i] = r ? "ok" : r.error();
        });
    for (auto& t : probes) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, expected);

    auto thumb = make_video_thumbnail(video, dir / "v.jpg");
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "v.jpg"));

    shell::testing::HeadlessShell shell;
    App app;
    app.shell = &shell;
    transcode_running = true;
    transcode_worker(TranscodeJob{app, video.string(), dir.path(), TranscodeSettings{32, 32, 15, 1, 1'500'000, false}});
    EXPECT_FALSE(transcode_running.load());
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["error"], expected);

    EXPECT_EQ(probe_video(video).error(), expected);
    EXPECT_EQ(backend->startups.load(), 1);
}

}  // namespace
}  // namespace ori
