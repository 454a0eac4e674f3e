// The wallpapers follow the monitors as they move, change their mode, go away and come back,
// through the shell's monitor-change announcements on the simulated desktop.
#include "tests/wallpaper/wallpaper_fixture.h"

namespace ori::testing_wallpaper {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using win32::Rect;

Rect rect_of(const shell::Monitor& m) {
    return {m.x, m.y, m.x + static_cast<std::int32_t>(m.width), m.y + static_cast<std::int32_t>(m.height)};
}

class LayoutTest : public WallpaperTest {
protected:
    void SetUp() override {
        WallpaperTest::SetUp();
        one = media("one.mp4");
        two = media("two.png");
        three = media("three.mp4");
    }

    // What the program does at start: listen, restore, then follow the layout.
    void start() {
        watch_monitor_layout(app());
        restore_assignments(app());
        follow_monitor_layout(app());
    }

    // The monitors change as the shell sees them; the desktop layer spans the new virtual screen.
    void change_monitors(const std::vector<shell::Monitor>& monitors) {
        desktop.install_explorer_desktop(monitors);
        shell.set_monitors(monitors);
        shell.wait_idle();
    }

    std::optional<SimulatedDesktop::WindowInfo> info(const std::string& label) {
        return desktop.window_info(desktop.window_for_label(label));
    }

    // The window lies in the layer, shown, exactly over the monitor.
    void expect_over(const std::string& label, const shell::Monitor& m) {
        SCOPED_TRACE(label);
        auto w = info(label);
        ASSERT_TRUE(w);
        EXPECT_TRUE(attached(label));
        EXPECT_EQ(w->screen_rect, rect_of(m));
        EXPECT_EQ(w->region, (Rect{0, 0, static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)}));
    }

    // Events the page of a label got since the last clear, by name.
    std::vector<std::string> event_names_for(const std::string& label) {
        std::vector<std::string> names;
        for (const auto& e : shell.events())
            if (e.target == label) names.push_back(e.name);
        return names;
    }

    std::string one, two, three;
};

TEST_F(LayoutTest, MovesAndModeChangesPlaceEveryShownWindowOverItsOwnMonitorAgain) {
    save_assignments({{"wallpaper-DISPLAY1", one}, {"wallpaper-DISPLAY2", two}, {"wallpaper-DISPLAY3", three}});
    start();
    for (const auto& m : three_monitors()) expect_over(wallpaper_label(m, 0), m);

    struct Case {
        const char* what;
        std::vector<shell::Monitor> monitors;
    };
    const std::vector<Case> cases = {
        {"the first two swap places",
         {monitor("\\\\.\\DISPLAY1", 1920, 0), monitor("\\\\.\\DISPLAY2", 0, 0), monitor("\\\\.\\DISPLAY3", 3840, 0)}},
        {"the second changes its mode",
         {monitor("\\\\.\\DISPLAY1", 1920, 0), monitor("\\\\.\\DISPLAY2", 0, 0, 1280, 1024),
          monitor("\\\\.\\DISPLAY3", 3840, 0)}},
        {"the desktop grows to the left and upwards",
         {monitor("\\\\.\\DISPLAY1", 0, 0), monitor("\\\\.\\DISPLAY2", -1280, -200, 1280, 1024),
          monitor("\\\\.\\DISPLAY3", 1920, 0, 2560, 1440)}},
        {"the list order changes",
         {monitor("\\\\.\\DISPLAY3", 0, 0), monitor("\\\\.\\DISPLAY1", 1920, 0), monitor("\\\\.\\DISPLAY2", 3840, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell.clear_events();
        change_monitors(c.monitors);
        for (const auto& m : c.monitors) expect_over(wallpaper_label(m, 0), m);
        EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", one), Pair("wallpaper-DISPLAY2", two),
                                            Pair("wallpaper-DISPLAY3", three)));
        // The pages keep playing what they play: no media event, no clear.
        EXPECT_THAT(shell.events(), IsEmpty());
    }
    EXPECT_EQ(saved_assignments(), recorded());
}

TEST_F(LayoutTest, AMonitorThatGoesIsHiddenAndClearedKeepingItsEntryAndComesBackWithIt) {
    save_assignments({{"wallpaper-DISPLAY1", one}, {"wallpaper-DISPLAY2", two}, {"wallpaper-DISPLAY3", three}});
    start();
    const auto all = three_monitors();
    shell.clear_events();
    set_attach_error("上次的错误");

    // The first one goes: the desktop now starts at the second one.
    const std::vector<shell::Monitor> rest{all[1], all[2]};
    auto lines = logged([&] { change_monitors(rest); });

    auto gone = info("wallpaper-DISPLAY1");
    ASSERT_TRUE(gone) << "the window stays, hidden";
    EXPECT_FALSE(gone->visible);
    EXPECT_EQ(gone->parent, 0u) << "out of the desktop layer";
    EXPECT_FALSE(gone->region.has_value());
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY1"), ElementsAre("wallpaper:clear"))
        << "its page lets go of the media";
    EXPECT_THAT(lines, Contains(HasSubstr("wallpaper-DISPLAY1 的显示器已断开")));
    expect_over("wallpaper-DISPLAY2", all[1]);
    expect_over("wallpaper-DISPLAY3", all[2]);
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY2", two), Pair("wallpaper-DISPLAY3", three)));
    EXPECT_EQ(saved_assignments().at("wallpaper-DISPLAY1"), one) << "the saved entry stays";
    auto screens = list_screens(app());
    ASSERT_TRUE(screens);
    EXPECT_EQ(screens->size(), 2u);

    // Another change while it is away leaves it alone.
    shell.clear_events();
    change_monitors({all[1]});
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY1"), IsEmpty());
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY3"), ElementsAre("wallpaper:clear"));

    // Both come back: shown over their monitors, and their pages get their media again.
    shell.clear_events();
    user_paused.store(true);
    lines = logged([&] { change_monitors(all); });
    for (const auto& m : all) expect_over(wallpaper_label(m, 0), m);
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", one), Pair("wallpaper-DISPLAY2", two),
                                        Pair("wallpaper-DISPLAY3", three)));
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY1"),
                ElementsAre("wallpaper:set-video", "wallpaper:user-paused"));
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY3"),
                ElementsAre("wallpaper:set-video", "wallpaper:user-paused"));
    auto user_pause = events("wallpaper:user-paused");
    ASSERT_FALSE(user_pause.empty());
    EXPECT_EQ(user_pause.back().payload, "true") << "the pause state as it is now";
    EXPECT_THAT(lines, Contains("[wallpaper] 已恢复 wallpaper-DISPLAY1"));
    EXPECT_EQ(get_last_attach_error(), "上次的错误");
    EXPECT_EQ(saved_assignments(), recorded());

    // Given media while away, it shows them on its return and is hidden again when it goes again.
    change_monitors({all[0], all[2]});
    ASSERT_TRUE(apply_wallpaper(app(), one, std::string("wallpaper-DISPLAY2")));
    EXPECT_FALSE(attached("wallpaper-DISPLAY2"));
    change_monitors(all);
    expect_over("wallpaper-DISPLAY2", all[1]);
    shell.clear_events();
    change_monitors({all[0], all[2]});
    EXPECT_FALSE(info("wallpaper-DISPLAY2")->visible);
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY2"), ElementsAre("wallpaper:clear"));
}

TEST_F(LayoutTest, AMonitorThatAppearsGetsItsSavedEntryAsTheRestoreGivesIt) {
    const std::string missing = (gallery() / "deleted.mp4").string();
    const std::string risky = risky_media("risky.mp4", "关键帧间隔过长");
    const auto all = three_monitors();
    auto fourth = monitor("\\\\.\\DISPLAY4", 5760, 0);
    auto fifth = monitor("\\\\.\\DISPLAY5", 7680, 0);
    auto sixth = monitor("\\\\.\\DISPLAY6", 9600, 0);
    save_assignments({{"wallpaper-DISPLAY1", one},
                      {"wallpaper-DISPLAY3", three},
                      {"wallpaper-DISPLAY4", missing},
                      {"wallpaper-DISPLAY5", risky}});
    // At the restore only the first monitor is there.
    set_monitors({all[0]});
    desktop.install_explorer_desktop({all[0]});
    start();
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", one)));
    shell.clear_events();

    auto lines = logged([&] { change_monitors({all[0], all[1], all[2], fourth, fifth, sixth}); });

    expect_over("wallpaper-DISPLAY3", all[2]);
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", one), Pair("wallpaper-DISPLAY3", three)));
    EXPECT_THAT(lines, Contains("[wallpaper] 已恢复 wallpaper-DISPLAY3"));
    EXPECT_THAT(lines, Contains("[wallpaper] 跳过 wallpaper-DISPLAY4：文件不存在 " + missing));
    EXPECT_THAT(lines, Contains("[wallpaper] 跳过 wallpaper-DISPLAY5：关键帧间隔过长（" + risky + "）"));
    for (const char* label : {"wallpaper-DISPLAY2", "wallpaper-DISPLAY4", "wallpaper-DISPLAY5", "wallpaper-DISPLAY6"})
        EXPECT_FALSE(shell.has_window(label)) << label << ": nothing saved to show there";
    // A new window's page asks for its media itself.
    EXPECT_THAT(event_names_for("wallpaper-DISPLAY3"), IsEmpty());
    auto reported = events("wallpaper:attach-error");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].target, std::nullopt);
    EXPECT_THAT(reported[0].payload, HasSubstr("risky.mp4"));
    EXPECT_EQ(last_applied(), one) << "the restore's choice stays";
    EXPECT_THAT(saved_assignments(), Contains(Pair("wallpaper-DISPLAY4", missing)));

    // Those that could not be restored are not tried again while they stay.
    shell.clear_events();
    lines = logged([&] { change_monitors({all[0], all[1], all[2], fourth, fifth}); });
    EXPECT_THAT(lines, Not(Contains(HasSubstr("跳过"))));
    EXPECT_THAT(events("wallpaper:attach-error"), IsEmpty());
}

TEST_F(LayoutTest, AChangeBetweenTheRestoresLookAndTheStartOfFollowingIsCaughtUp) {
    const auto all = three_monitors();
    save_assignments({{"wallpaper-DISPLAY1", one}, {"wallpaper-DISPLAY2", two}});
    set_monitors({all[0]});
    desktop.install_explorer_desktop({all[0]});
    watch_monitor_layout(app());
    restore_assignments(app());
    // The second monitor is set up while the restore is still busy: nothing moves yet.
    desktop.install_explorer_desktop({all[0], all[1]});
    shell.set_monitors({all[0], all[1]});
    shell.wait_idle();
    EXPECT_FALSE(shell.has_window("wallpaper-DISPLAY2"));
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));

    follow_monitor_layout(app());

    expect_over("wallpaper-DISPLAY1", all[0]);
    expect_over("wallpaper-DISPLAY2", all[1]);
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", one), Pair("wallpaper-DISPLAY2", two)));
    EXPECT_EQ(last_applied(), one);
}

TEST_F(LayoutTest, TheWholeStartUpRestoreFollowsAndAnUnchangedListDoesNothing) {
    save_assignments({{"wallpaper-DISPLAY1", one}});
    const bool scan_was_running = meta_scan_running.exchange(true);  // keep the back-fill thread out
    auto start_up = logged([&] {
        spawn_startup_restore(app());
        shell.wait_idle();
    });
    meta_scan_running.store(scan_was_running);
    ASSERT_TRUE(restore_done.load());
    EXPECT_THAT(start_up, Not(Contains(HasSubstr("显示器布局已变化"))));
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));

    // The same list again is no change; a real one is followed.
    auto same = logged([&] { place_on_current_monitors(app()); });
    EXPECT_THAT(same, IsEmpty());
    const std::vector<shell::Monitor> moved{monitor("\\\\.\\DISPLAY1", 1920, 0), monitor("\\\\.\\DISPLAY2", 0, 0)};
    change_monitors(moved);
    expect_over("wallpaper-DISPLAY1", moved[0]);
}

}  // namespace
}  // namespace ori::testing_wallpaper
