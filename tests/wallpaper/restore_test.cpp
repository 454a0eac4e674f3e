// The start-up restore of the saved assignment.
#include "tests/wallpaper/wallpaper_fixture.h"

namespace ori::testing_wallpaper {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// The lines of `lines` written by the restore itself (the attach logs its own).
std::vector<std::string> restore_lines(const std::vector<std::string>& lines) {
    // These are the restore's own line starts; attach lines are dropped. The break keeps a line
    // from being added twice, and the input order is kept.
    static const char* prefixes[] = {"[wallpaper] 恢复", "[wallpaper] 跳过", "[wallpaper] 已恢复"};
    std::vector<std::string> out;
    for (const auto& line : lines)
        for (const char* prefix : prefixes)
            if (line.starts_with(prefix)) {
                out.push_back(line);
                break;
            }
    return out;
}

class RestoreTest : public WallpaperTest {
protected:
    void build_hidden_main() {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.visible = false;
        ASSERT_TRUE(shell.build_window(spec));
    }
    // Show requests are queued, so the queue is flushed before visibility is read.
    bool main_shown() {
        shell.flush();
        return shell.window("main")->visible;
    }
};

TEST_F(RestoreTest, RestoresPresentMonitorsWithExistingFilesAndSavesNothing) {
    const std::string first = media("first.mp4");
    const std::string third = media("third.png");
    const std::string missing = (gallery() / "deleted.mp4").string();
    const std::map<std::string, std::string> saved{{"wallpaper-DISPLAY1", first},
                                                   {"wallpaper-DISPLAY2", missing},
                                                   {"wallpaper-DISPLAY3", third},
                                                   {"wallpaper-UNPLUGGED", first}};
    save_assignments(saved);
    set_attach_error("上次的错误");

    auto lines = logged([&] { restore_assignments(app()); });

    // The header counts all four saved entries, but the entry for the absent monitor yields no
    // line at all.
    EXPECT_THAT(restore_lines(lines),
                ElementsAre("[wallpaper] 恢复上次的壁纸分配（4 项）", "[wallpaper] 已恢复 wallpaper-DISPLAY1",
                            "[wallpaper] 跳过 wallpaper-DISPLAY2：文件不存在 " + missing,
                            "[wallpaper] 已恢复 wallpaper-DISPLAY3"));
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", first), Pair("wallpaper-DISPLAY3", third)));
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));
    EXPECT_FALSE(shell.has_window("wallpaper-DISPLAY2"));
    EXPECT_TRUE(attached("wallpaper-DISPLAY3"));
    // The restore writes nothing back: the entries for the missing file and the absent monitor
    // stay saved.
    EXPECT_EQ(saved_assignments(), saved);
    // The last applied media is the last entry restored in the map's key order, here DISPLAY3.
    EXPECT_EQ(last_applied(), third);
    // A successful restore leaves no stored attach error, so the error set before it is gone.
    EXPECT_EQ(get_last_attach_error(), std::nullopt);
    // No media events: each page asks for its media itself.
    EXPECT_THAT(shell.events(), IsEmpty());
}

TEST_F(RestoreTest, EveryRiskyEntryReportsAndTheLastMessageIsKept) {
    const std::string first = risky_media("first.mp4", "关键帧间隔过长");
    const std::string second = media("second.mp4");
    const std::string third = risky_media("third.mp4", "解码跟不上");
    save_assignments({{"wallpaper-DISPLAY1", first}, {"wallpaper-DISPLAY2", second}, {"wallpaper-DISPLAY3", third}});
    // A hidden start with a hidden main window shows that skipped risky entries, unlike an attach
    // failure, never bring the main window up.
    started_hidden.store(true);
    build_hidden_main();

    auto lines = logged([&] { restore_assignments(app()); });

    EXPECT_THAT(lines, Contains("[wallpaper] 跳过 wallpaper-DISPLAY1：关键帧间隔过长（" + first + "）"));
    const std::string first_message = "已跳过「first.mp4」：关键帧间隔过长。请在画廊中右键该素材，使用「一键修复」后再应用";
    const std::string third_message = "已跳过「third.mp4」：解码跟不上。请在画廊中右键该素材，使用「一键修复」后再应用";
    auto reported = events("wallpaper:attach-error");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].target, std::nullopt);
    // Each skipped entry is reported as a broadcast event whose payload is the message encoded as
    // a JSON string; the stored error is the last message.
    EXPECT_EQ(reported[0].payload, nlohmann::json(first_message).dump());
    EXPECT_EQ(reported[1].payload, nlohmann::json(third_message).dump());
    EXPECT_EQ(get_last_attach_error(), third_message);
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY2", second)));
    EXPECT_EQ(last_applied(), second);
    EXPECT_FALSE(main_shown());
}

TEST_F(RestoreTest, AnEntryThatCannotBeReadIsSkippedAndReported) {
    const std::string empty = unprobed_media("empty.mp4", "");
    const std::string fine = media("fine.mp4");
    save_assignments({{"wallpaper-DISPLAY1", empty}, {"wallpaper-DISPLAY2", fine}});

    auto lines = logged([&] { restore_assignments(app()); });

    // The skip message has a fixed start and then the reader's own detail, so only its start is
    // checked.
    EXPECT_THAT(lines, Contains(::testing::StartsWith("[wallpaper] 跳过 wallpaper-DISPLAY1：")));
    auto reported = events("wallpaper:attach-error");
    ASSERT_EQ(reported.size(), 1u);
    const auto message = get_last_attach_error();
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, ::testing::StartsWith("已跳过「empty.mp4」：无法读取该视频，它不能作为壁纸播放："));
    EXPECT_EQ(reported[0].payload, nlohmann::json(*message).dump());
    EXPECT_FALSE(shell.has_window("wallpaper-DISPLAY1"));
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY2", fine)));
}

TEST_F(RestoreTest, AnAttachFailureShowsTheMainWindowOnlyAfterAHiddenStart) {
    // The same scenario runs once per start mode, with state, events and the main window reset
    // each round.
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden);
        testing::reset_wallpaper_state();
        shell.clear_events();
        if (shell.has_window("main")) {
            // The old main window is destroyed and flushed so the label can be built again hidden.
            ASSERT_TRUE(shell.destroy_window("main"));
            shell.flush();
        }
        build_hidden_main();
        // Without the explorer desktop the attach fails, and that failure is what this round
        // exercises.
        desktop.remove_explorer();
        started_hidden.store(hidden);
        const std::string path = media("clip.mp4");
        save_assignments({{"wallpaper-DISPLAY1", path}});

        auto lines = logged([&] { restore_assignments(app()); });

        // Attaching directly again gives the same error text the restore logged, and the expected
        // lines are built from it.
        auto attach_error = attach_wallpapers(app(), std::string("wallpaper-DISPLAY1")).error();
        EXPECT_THAT(lines, Contains("[wallpaper] 恢复 wallpaper-DISPLAY1 挂载失败: " + attach_error));
        const std::string message = "启动恢复动态壁纸失败：" + attach_error;
        auto reported = events("wallpaper:attach-error");
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].payload, nlohmann::json(message).dump());
        EXPECT_EQ(get_last_attach_error(), message);
        EXPECT_THAT(recorded(), IsEmpty());
        EXPECT_EQ(last_applied(), std::nullopt);
        // The main window is shown only when the start was hidden.
        EXPECT_EQ(main_shown(), hidden);
    }
}

TEST_F(RestoreTest, AFailingMonitorListIsLoggedAndNothingIsRestored) {
    save_assignments({{"wallpaper-DISPLAY1", media("clip.mp4")}});
    // A failing monitor enumeration stops the restore after its header, with one failure line and
    // no windows built.
    shell.fail_monitors("设备忙");
    auto lines = logged([&] { restore_assignments(app()); });
    EXPECT_THAT(lines, ElementsAre("[wallpaper] 恢复上次的壁纸分配（1 项）",
                                   "[wallpaper] 恢复失败：枚举显示器失败: 设备忙"));
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_THAT(shell.window_labels(), IsEmpty());
}

TEST_F(RestoreTest, AnEmptyAssignmentLogsNothingAndStillEndsTheWait) {
    // The scan flag is set so the back-fill thread does not start; its earlier value is put back
    // afterwards.
    const bool scan_was_running = meta_scan_running.exchange(true);  // keep the back-fill thread out
    set_attach_error("上次的错误");
    auto lines = logged([&] { startup_restore_task(app()); });
    meta_scan_running.store(scan_was_running);
    EXPECT_THAT(lines, IsEmpty());
    // With nothing saved, no line is logged, yet the done flag is still set and the earlier error
    // is cleared.
    EXPECT_TRUE(restore_done.load());
    EXPECT_EQ(get_last_attach_error(), std::nullopt);
    EXPECT_THAT(desktop.messages(), IsEmpty());
}

TEST_F(RestoreTest, TheSpawnedTaskRunsOnTheBlockingPool) {
    const bool scan_was_running = meta_scan_running.exchange(true);
    const std::string path = media("clip.mp4");
    save_assignments({{"wallpaper-DISPLAY1", path}});
    ::testing::internal::CaptureStdout();
    spawn_startup_restore(app());
    shell.wait_idle();
    ::testing::internal::GetCapturedStdout();
    meta_scan_running.store(scan_was_running);
    EXPECT_TRUE(restore_done.load());
    EXPECT_EQ(recorded().at("wallpaper-DISPLAY1"), path);
}

// On a poisoned record the attach still proceeds and last_applied is set, while activity comes
// from the window. After the poison is lifted the record is empty, so its write was skipped.
TEST_F(RestoreTest, APoisonedRecordStillAttachesButRecordsNothing) {
    const std::string path = media("clip.mp4");
    save_assignments({{"wallpaper-DISPLAY1", path}});
    testing::poison(attached_media());
    auto lines = logged([&] { restore_assignments(app()); });
    EXPECT_THAT(lines, Contains("[wallpaper] 已恢复 wallpaper-DISPLAY1"));
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));
    EXPECT_EQ(last_applied(), path);
    EXPECT_TRUE(is_wallpaper_active(app()));
    attached_media().clear_poison();
    EXPECT_THAT(recorded(), IsEmpty());
}

TEST_F(RestoreTest, APageThatAskedBeforeItsRecordIsSentItsMedia) {
    const std::string first = media("first.mp4");
    const std::string second = media("second.jpg");
    save_assignments({{"wallpaper-DISPLAY1", first}, {"wallpaper-DISPLAY2", second}});
    // The page of DISPLAY2 loaded fast and asked while the restore was still attaching.
    EXPECT_EQ(get_wallpaper_media(app(), "wallpaper-DISPLAY2"), std::nullopt);

    logged([&] { restore_assignments(app()); });
    // Emits are queued; flushing makes them visible. Only DISPLAY2 had asked, so it alone gets its
    // media and then the current pause state, and DISPLAY1 gets nothing.
    shell.flush();

    auto sent = shell.events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "wallpaper:set-image");
    EXPECT_EQ(sent[0].target, "wallpaper-DISPLAY2");
    EXPECT_EQ(sent[0].payload, nlohmann::json(second).dump());
    EXPECT_EQ(sent[1].name, "wallpaper:user-paused");
    EXPECT_EQ(sent[1].target, "wallpaper-DISPLAY2");
    EXPECT_EQ(sent[1].payload, "false");
}

}  // namespace
}  // namespace ori::testing_wallpaper
