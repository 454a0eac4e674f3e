// Applying media to all monitors or to one, and clearing them.
#include <future>

#include <random>

#include "src/fullscreen/fullscreen_state.h"
#include "tests/mf/test_support.h"
#include "tests/wallpaper/wallpaper_fixture.h"

namespace ori::testing_wallpaper {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Uses the WallpaperTest fixture unchanged; the expectations below show it provides three monitors
// labelled wallpaper-DISPLAY1 to wallpaper-DISPLAY3.
class ApplyTest : public WallpaperTest {};

TEST_F(ApplyTest, AllMonitorsReplacesEveryRecordAndTheWholeSavedMap) {
    const std::string old_path = media("old.mp4");
    const std::string path = media("clip.mp4");
    // A label with no monitor, put in both the saved map and the live record, must not survive an
    // apply to all monitors.
    save_assignments({{"wallpaper-GONE", old_path}, {"wallpaper-DISPLAY1", old_path}});
    (*attached_media().lock())["wallpaper-GONE"] = old_path;
    // An earlier error is set so the test can show that a successful apply clears it.
    set_attach_error("上次的错误");

    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));

    // The record is rebuilt from the monitors alone: the GONE entry is dropped and each monitor
    // maps to the new path. The saved map must then equal the record exactly.
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", path), Pair("wallpaper-DISPLAY2", path),
                                        Pair("wallpaper-DISPLAY3", path)));
    EXPECT_EQ(saved_assignments(), recorded());
    EXPECT_EQ(last_applied(), path);
    EXPECT_EQ(get_last_attach_error(), std::nullopt);

    // One set-video event per monitor, each sent to its own window with the path as a JSON string,
    // in label order.
    auto sent = events("wallpaper:set-video");
    ASSERT_EQ(sent.size(), 3u);
    const char* labels[] = {"wallpaper-DISPLAY1", "wallpaper-DISPLAY2", "wallpaper-DISPLAY3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].target, labels[i]);
        EXPECT_EQ(sent[i].payload, nlohmann::json(path).dump());
        EXPECT_TRUE(attached(labels[i])) << labels[i];
    }
}

TEST_F(ApplyTest, OneLabelLeavesTheOtherRecordsAndSavedEntries) {
    const std::string first = media("a.mp4");
    const std::string second = media("b.png");
    ASSERT_TRUE(apply_wallpaper(app(), first, std::nullopt));
    // Clearing events here means only the sends of the second, single-label apply are counted.
    shell.clear_events();

    ASSERT_TRUE(apply_wallpaper(app(), second, std::string("wallpaper-DISPLAY2")));

    // Only DISPLAY2 changes; the other records and saved entries keep the first path.
    const AttachedMediaMap expected{
        {"wallpaper-DISPLAY1", first}, {"wallpaper-DISPLAY2", second}, {"wallpaper-DISPLAY3", first}};
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(saved_assignments(), expected);
    EXPECT_EQ(last_applied(), second);
    auto sent = shell.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "wallpaper:set-image");
    EXPECT_EQ(sent[0].target, "wallpaper-DISPLAY2");
}

// The send to DISPLAY2 is made to fail. Windows are attached first, so all three stay attached.
// The record keeps DISPLAY1's update, but the saved map, the last applied path and the earlier
// error stay untouched.
TEST_F(ApplyTest, ASendFailingAtTheSecondMonitorKeepsOnlyTheFirstRecordAndSavesNothing) {
    const std::string old_path = media("old.mp4");
    const std::string path = media("clip.mp4");
    save_assignments({{"wallpaper-DISPLAY1", old_path}});
    *last_applied_media().lock() = old_path;
    set_attach_error("上次的错误");
    shell.fail_emit(1, "通道已关闭", std::string("wallpaper-DISPLAY2"));

    auto result = apply_wallpaper(app(), path, std::nullopt);

    ASSERT_FALSE(result);
    // The shell's message comes back behind a fixed prefix.
    EXPECT_EQ(result.error(), "发送媒体路径失败: 通道已关闭");
    EXPECT_THAT(recorded(), ElementsAre(Pair("wallpaper-DISPLAY1", path)));
    EXPECT_THAT(saved_assignments(), ElementsAre(Pair("wallpaper-DISPLAY1", old_path)));
    EXPECT_EQ(last_applied(), old_path);
    EXPECT_EQ(get_last_attach_error(), "上次的错误");
    // The send to DISPLAY1 succeeded, DISPLAY2's failed, and DISPLAY3 was never tried.
    EXPECT_EQ(events("wallpaper:set-video").size(), 1u);
    for (const char* label : {"wallpaper-DISPLAY1", "wallpaper-DISPLAY2", "wallpaper-DISPLAY3"})
        EXPECT_TRUE(attached(label)) << label;
}

// The extension is matched in any case, and only image extensions choose image. No extension, or
// an unknown one such as .txt, falls back to video.
TEST_F(ApplyTest, TheEventAndTheReportedKindFollowTheExtensionInAnyCase) {
    struct Case {
        const char* name;
        const char* event;
        const char* kind;
    } cases[] = {
        {"photo.JPG", "wallpaper:set-image", "image"}, {"photo.webp", "wallpaper:set-image", "image"},
        {"clip.MP4", "wallpaper:set-video", "video"},  {"noextension", "wallpaper:set-video", "video"},
        {"notes.txt", "wallpaper:set-video", "video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.clear_events();
        const std::string path = media(c.name);
        ASSERT_TRUE(apply_wallpaper(app(), path, std::string("wallpaper-DISPLAY1")));
        auto sent = shell.events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, c.event);
        // The reported kind is checked after each apply and must agree with the event that was
        // sent.
        auto answer = get_wallpaper_media(app(), "wallpaper-DISPLAY1");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, c.kind);
    }
}

// The risky file has a long keyframe interval. In the first case migration is also running, and
// the migration message wins, so that check comes first.
TEST_F(ApplyTest, RefusalsComeBeforeAnyWindowIsTouched) {
    const std::string risky = risky_media("loop.mp4", "关键帧间隔过长");
    struct Case {
        bool migrating;
        const char* error;
    } cases[] = {
        {true, "正在迁移存储位置，请稍候"},
        {false, "关键帧间隔过长，直接播放会在循环时冻结。请先在画廊中右键该素材，使用「一键修复」"},
    };
    for (const auto& c : cases) {
        migration_running.store(c.migrating);
        auto result = apply_wallpaper(app(), risky, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // The flag is shared, so it is reset before the checks and before the teardown.
    migration_running.store(false);
    // Neither refusal may create a window, message the desktop, send an event or record anything.
    EXPECT_THAT(shell.window_labels(), IsEmpty());
    EXPECT_THAT(desktop.messages(), IsEmpty());
    EXPECT_THAT(shell.events(), IsEmpty());
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_THAT(saved_assignments(), IsEmpty());
}

// The page could only show black: a video that cannot be read is refused in words, before any
// window is touched, and nothing is assigned. A video not yet probed is probed now.
TEST_F(ApplyTest, AVideoThatCannotBeReadIsRefusedAndNothingIsAssigned) {
    // This is 200 KiB of pseudo-random bytes; the fixed seed makes the same bytes on every run.
    std::string noise(200 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& byte : noise) byte = static_cast<char>(random());
    const std::string old_path = media("old.mp4");
    save_assignments({{"wallpaper-DISPLAY1", old_path}});
    *last_applied_media().lock() = old_path;
    // The cases are an empty file, random bytes, and a path with no file behind it. Each one is
    // tried for all monitors and for a single label.
    const std::pair<std::string, std::string> cases[] = {
        {"empty.mp4", unprobed_media("empty.mp4", "")},
        {"noise.mp4", unprobed_media("noise.mp4", noise)},
        {"gone.mp4", (gallery() / "gone.mp4").string()},
    };
    for (const auto& [name, path] : cases) {
        for (const auto& label : {std::optional<std::string>{}, std::optional<std::string>("wallpaper-DISPLAY2")}) {
            auto result = apply_wallpaper(app(), path, label);
            ASSERT_FALSE(result) << name;
            EXPECT_THAT(result.error(), ::testing::StartsWith("无法读取视频「" + name + "」，它不能作为壁纸播放：")) << name;
        }
    }
    EXPECT_THAT(shell.window_labels(), IsEmpty());
    EXPECT_THAT(shell.events(), IsEmpty());
    EXPECT_THAT(recorded(), IsEmpty());
    // The earlier saved entry and the last applied path survive every refusal.
    EXPECT_THAT(saved_assignments(), ElementsAre(Pair("wallpaper-DISPLAY1", old_path)));
    EXPECT_EQ(last_applied(), old_path);
    // The gallery now knows them as unreadable, as if the back-fill had tried them.
    auto listed = list_gallery(app());
    ASSERT_TRUE(listed);
    // Only files that exist are listed; gone.mp4 has no entry to check.
    for (const auto& item : *listed)
        if (item.name == "empty.mp4" || item.name == "noise.mp4") EXPECT_TRUE(item.probeError) << item.name;
}

TEST_F(ApplyTest, AReadableVideoNotYetProbedIsProbedAndApplied) {
    fs::create_directories(gallery());
    const fs::path clip = gallery() / "fresh.mp4";
    // keyint=5 keeps keyframes close together, unlike the long interval the risky case is refused
    // for, so the fresh probe lets the apply go ahead.
    ASSERT_TRUE(ori::testing::make_video(clip, "testsrc2=s=64x48:r=25:d=1", "keyint=5"));
    ASSERT_TRUE(apply_wallpaper(app(), clip.string(), std::nullopt));
    EXPECT_EQ(events("wallpaper:set-video").size(), 3u);
    EXPECT_EQ(saved_assignments().size(), 3u);
}

// A file that breaks after it was applied (cut short in place, deleted): the page's report
// reaches the user; a report from a window that shows nothing recorded is stale and ignored.
TEST_F(ApplyTest, AVideoThatFailsInItsPageIsReportedToTheUser) {
    const std::string path = media("clip.mp4");
    ASSERT_TRUE(apply_wallpaper(app(), path, std::string("wallpaper-DISPLAY1")));
    shell.clear_events();

    // Each of these is ignored and changes nothing: a label with no record, text that is not JSON,
    // JSON without a label, and a JSON array.
    for (const char* stale : {R"({"label":"wallpaper-DISPLAY2","code":4})", "not json", R"({"code":4})", "[1]"})
        report_wallpaper_media_error(app(), stale);
    EXPECT_THAT(shell.events(), IsEmpty());
    EXPECT_EQ(get_last_attach_error(), std::nullopt);

    // A report for a recorded label becomes the last attach error. It is broadcast with no target,
    // and its payload is the message as a JSON string.
    report_wallpaper_media_error(app(), R"({"label":"wallpaper-DISPLAY1","code":4})");
    const auto message = get_last_attach_error();
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, ::testing::StartsWith("壁纸「clip.mp4」无法播放"));
    auto reported = events("wallpaper:attach-error");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].target, std::nullopt);
    EXPECT_EQ(reported[0].payload, nlohmann::json(*message).dump());
}

TEST_F(ApplyTest, AnAttachErrorIsReturnedUnchangedAndNothingIsRecorded) {
    // With the desktop window gone, attaching fails. Its error is returned as is and nothing is
    // recorded, saved or sent.
    desktop.remove_explorer();
    auto result = apply_wallpaper(app(), media("clip.mp4"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("未找到桌面窗口 Progman"));
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_THAT(saved_assignments(), IsEmpty());
    EXPECT_EQ(last_applied(), std::nullopt);
    EXPECT_THAT(shell.events(), IsEmpty());
}

TEST_F(ApplyTest, APageThatAskedBeforeItsRecordGetsThePauseStateAfterTheMedia) {
    const std::string path = media("clip.mp4");
    // Pause and fullscreen are set before the apply. The early query for DISPLAY2 returns nothing
    // because no record exists yet, which leaves that page owed its pause state.
    user_paused.store(true);
    (*fullscreen_state().lock())["wallpaper-DISPLAY2"] = true;
    // The fresh page of DISPLAY2 asked while the windows were still being attached.
    EXPECT_EQ(get_wallpaper_media(app(), "wallpaper-DISPLAY2"), std::nullopt);

    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));
    // The owed copy is posted to the loop; the headless shell records the worker's own sends at
    // once, so let the loop run before the next apply to see the order the real shell keeps.
    shell.flush();
    // The second apply sends only the media again; the owed pause and fullscreen copies were
    // delivered once, after the first media event.
    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));  // owed once only
    shell.flush();

    std::vector<std::pair<std::string, std::string>> to_display2;
    for (const auto& e : shell.events())
        if (e.target == "wallpaper-DISPLAY2") to_display2.emplace_back(e.name, e.payload);
    const std::string payload = nlohmann::json(path).dump();
    EXPECT_THAT(to_display2, ElementsAre(Pair("wallpaper:set-video", payload), Pair("wallpaper:user-paused", "true"),
                                         Pair("wallpaper:fullscreen", "true"), Pair("wallpaper:set-video", payload)));
    EXPECT_EQ(events("wallpaper:user-paused").size(), 1u);
    // Fullscreen state is global, so it is cleared for later tests.
    fullscreen_state().lock()->clear();
}

// Delivers events the way the desktop shell does: at once on the event loop, queued behind the
// loop's pending work from any other thread. The recorded events are then in delivery order.
class LoopDeliveryShell : public shell::testing::HeadlessShell {
public:
    // On the loop thread an emit is recorded at once. From any other thread it is posted, and the
    // Status returned is that of posting, not of the emit itself.
    Status emit(const std::string& event, const std::string& payload) override {
        if (on_event_loop_thread()) return HeadlessShell::emit(event, payload);
        return run_on_main_thread([this, event, payload] { (void)HeadlessShell::emit(event, payload); });
    }
    Status emit_to(const std::string& label, const std::string& event, const std::string& payload) override {
        if (on_event_loop_thread()) return HeadlessShell::emit_to(label, event, payload);
        return run_on_main_thread(
            [this, label, event, payload] { (void)HeadlessShell::emit_to(label, event, payload); });
    }
};

TEST_F(ApplyTest, AnOwedPauseCopyNeverLandsAfterAPauseChangeMadeOnTheEventLoop) {
    LoopDeliveryShell loop_shell;
    App a = app();
    a.shell = &loop_shell;
    // The pause command runs on the event loop; here it arrives while a worker serves an owed page.
    std::promise<void> served;
    auto go = served.get_future().share();
    // This task blocks the loop until `served` is set, so whatever the test thread sends meanwhile
    // queues behind the pause command.
    ASSERT_TRUE(loop_shell.run_on_main_thread([a, go] {
        go.wait();
        ASSERT_TRUE(apply_user_pause(a, true));
    }));

    // The test thread acts as the worker serving an owed page. Its send is delivered only after
    // the pause command has run, yet the last user-paused payload must still be true.
    send_pause_state(a, "wallpaper-DISPLAY1");
    served.set_value();
    // Flushing runs everything queued, so the recorded events are complete before they are read.
    loop_shell.flush();

    std::vector<std::string> pauses;
    for (const auto& e : loop_shell.events_for("wallpaper-DISPLAY1"))
        if (e.name == "wallpaper:user-paused") pauses.push_back(e.payload);
    ASSERT_FALSE(pauses.empty());
    EXPECT_EQ(pauses.back(), "true");
    EXPECT_TRUE(user_paused.load());
}

class ClearTest : public WallpaperTest {};

// With nothing shown, clearing still succeeds. It sends one broadcast clear with a JSON null
// payload, empties the saved map and drops the earlier error.
TEST_F(ClearTest, AllWhenNothingIsShownSucceedsAndEmptiesTheSavedMap) {
    save_assignments({{"wallpaper-DISPLAY1", "/gone/a.mp4"}});
    set_attach_error("上次的错误");

    ASSERT_TRUE(clear_wallpaper(app(), std::nullopt));

    auto sent = shell.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "wallpaper:clear");
    EXPECT_EQ(sent[0].target, std::nullopt);
    EXPECT_EQ(sent[0].payload, "null");
    EXPECT_THAT(saved_assignments(), IsEmpty());
    EXPECT_EQ(get_last_attach_error(), std::nullopt);
}

TEST_F(ClearTest, AllDestroysEveryWallpaperWindowAndKeepsTheLastAppliedMedia) {
    const std::string path = media("clip.mp4");
    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));
    // A window of a monitor that has gone since, and the program's other windows.
    for (const char* label : {"wallpaper-OLD", "main", "warmup"}) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.visible = false;
        ASSERT_TRUE(shell.build_window(spec));
    }

    ASSERT_TRUE(clear_wallpaper(app(), std::nullopt));
    // Let the loop run queued work before the windows are checked.
    shell.flush();

    EXPECT_THAT(shell.window_labels(), UnorderedElementsAre("main", "warmup"));
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_THAT(saved_assignments(), IsEmpty());
    // Clearing forgets the assignments but keeps the last applied media.
    EXPECT_EQ(last_applied(), path);
    EXPECT_EQ(copy_last_applied_media().value(), path);
    EXPECT_FALSE(is_wallpaper_active(app()));
}

TEST_F(ClearTest, OneLabelDestroysItsWindowAndForgetsItsEntryOnly) {
    const std::string path = media("clip.mp4");
    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));
    shell.clear_events();

    // A single-label clear sends one clear event to that window only and destroys just that
    // window.
    ASSERT_TRUE(clear_wallpaper(app(), std::string("wallpaper-DISPLAY2")));
    shell.flush();

    auto sent = shell.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "wallpaper:clear");
    EXPECT_EQ(sent[0].target, "wallpaper-DISPLAY2");
    EXPECT_FALSE(shell.has_window("wallpaper-DISPLAY2"));
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));
    EXPECT_TRUE(attached("wallpaper-DISPLAY3"));
    const AttachedMediaMap rest{{"wallpaper-DISPLAY1", path}, {"wallpaper-DISPLAY3", path}};
    EXPECT_EQ(recorded(), rest);
    EXPECT_EQ(saved_assignments(), rest);
}

TEST_F(ClearTest, OneLabelWhoseDetachFailsKeepsTheWindowAndTheSavedEntry) {
    const std::string path = media("clip.mp4");
    ASSERT_TRUE(apply_wallpaper(app(), path, std::nullopt));
    set_attach_error("上次的错误");
    shell.clear_events();
    // Getting DISPLAY2's native handle is made to fail, so its detach fails.
    shell.fail_native_handle("wallpaper-DISPLAY2", 1, "句柄不可用");

    auto result = clear_wallpaper(app(), std::string("wallpaper-DISPLAY2"));
    shell.flush();

    // The record is dropped anyway and the clear event was already sent. The window, the saved
    // entry and the earlier error all stay.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "获取窗口句柄失败: 句柄不可用");
    EXPECT_EQ(recorded().count("wallpaper-DISPLAY2"), 0u);
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].target, "wallpaper-DISPLAY2");
    EXPECT_TRUE(shell.has_window("wallpaper-DISPLAY2"));
    EXPECT_EQ(saved_assignments().at("wallpaper-DISPLAY2"), path);
    EXPECT_EQ(get_last_attach_error(), "上次的错误");
}

}  // namespace
}  // namespace ori::testing_wallpaper
