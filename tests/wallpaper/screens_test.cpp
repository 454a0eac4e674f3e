// The screen list and its wait for the start-up restore.
#include "tests/wallpaper/wallpaper_fixture.h"

namespace ori::testing_wallpaper {
namespace {

using ::testing::IsEmpty;

class ScreensTest : public WallpaperTest {};

// The unnamed second monitor gets the label wallpaper-1 from its zero-based index and a display
// name carrying its one-based number. Its path is null because no media is recorded under that
// label, and the UNPLUGGED entry matches no monitor, so it is left out.
TEST_F(ScreensTest, NamesLabelsSizesAndPathsInMonitorOrder) {
    set_monitors({monitor("\\\\.\\DISPLAY1", 0, 0, 2560, 1440), monitor(std::nullopt, 2560, 0, 1280, 720)});
    {
        // The lock lives only inside this block, so it is released before list_screens runs.
        auto media = attached_media().lock();
        (*media)["wallpaper-DISPLAY1"] = "C:\\Media\\a.mp4";
        (*media)["wallpaper-UNPLUGGED"] = "C:\\Media\\b.mp4";
    }

    auto screens = list_screens(app());

    ASSERT_TRUE(screens) << screens.error();
    EXPECT_EQ(serialize_screen_list(*screens),
              R"([{"label":"wallpaper-DISPLAY1","name":"\\\\.\\DISPLAY1","width":2560,"height":1440,)"
              R"("wallpaperPath":"C:\\Media\\a.mp4"},)"
              R"({"label":"wallpaper-1","name":"显示器 2","width":1280,"height":720,"wallpaperPath":null}])");
}

TEST_F(ScreensTest, NoMonitorGivesAnEmptyList) {
    set_monitors({});
    auto screens = list_screens(app());
    ASSERT_TRUE(screens);
    EXPECT_THAT(*screens, IsEmpty());
    EXPECT_EQ(serialize_screen_list(*screens), "[]");
}

TEST_F(ScreensTest, AFailingMonitorListIsReported) {
    // The shell's failure text comes back unchanged after a fixed prefix.
    shell.fail_monitors("设备忙");
    auto screens = list_screens(app());
    ASSERT_FALSE(screens);
    EXPECT_EQ(screens.error(), "枚举显示器失败: 设备忙");
}

// Finishes the restore after a given number of sleeps.
class RestoreFinishingClock final : public Clock {
public:
    // A finish_after of -1 never equals a sleep count, so that clock never ends the restore.
    explicit RestoreFinishingClock(int finish_after) : finish_after_(finish_after) {}
    time_point now() override { return now_; }
    void sleep_for(duration d) override {
        now_ += d;
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        // This sets the process-wide flag on the given nap. With 3, the third 50 ms nap ends the
        // wait, so exactly three naps are recorded.
        if (static_cast<int>(sleeps.size()) == finish_after_) restore_done.store(true);
    }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    int finish_after_;
    time_point now_{};
};

// 10 s divided by 50 ms gives the 200 naps of the last case. All three cases still list the three
// screens, so running out of time is not an error.
TEST_F(ScreensTest, TheFirstListWaitsForTheRestoreForTenSecondsAtMost) {
    struct Case {
        bool done_before;
        int finish_after;
        std::size_t sleeps;
    } cases[] = {
        {true, -1, 0},    // later calls answer at once
        {false, 3, 3},    // the restore ends while waiting
        {false, -1, 200}, // it does not: 10 s of 50 ms naps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sleeps);
        // restore_done is process-wide, so each case sets it before building its clock.
        restore_done.store(c.done_before);
        RestoreFinishingClock fake(c.finish_after);
        App a = app();
        a.clock = &fake;
        auto screens = get_screens_task(a);
        ASSERT_TRUE(screens);
        EXPECT_EQ(screens->size(), 3u);
        EXPECT_EQ(fake.sleeps.size(), c.sleeps);
        for (auto nap : fake.sleeps) EXPECT_EQ(nap, std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace ori::testing_wallpaper
