// What is shown, the user pause, and the behaviour on poisoned locks.
#include "src/common/app_state.h"
#include "src/fullscreen/fullscreen_state.h"
#include "tests/wallpaper/wallpaper_fixture.h"

namespace ori::testing_wallpaper {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Adds a helper that builds bare hidden windows and resets the fullscreen-pause map after each
// test, since that map is shared state that outlives the test.
class QueriesTest : public WallpaperTest {
protected:
    // Both the map's entries and its poison flag are reset, so the next test starts with no
    // per-label fullscreen pause and a lockable map.
    void TearDown() override {
        fullscreen_state().lock()->clear();
        fullscreen_state().clear_poison();
    }

    // Only the label matters to the queries below. A failed ASSERT here ends just this helper, not
    // the calling test.
    void build(const std::string& label) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.visible = false;
        ASSERT_TRUE(shell.build_window(spec));
    }
};

TEST_F(QueriesTest, WallpaperMediaCarriesThePauseStatesOfTheMoment) {
    // With no record for the label there is no answer, and an absent answer serializes to the JSON
    // literal null.
    EXPECT_EQ(get_wallpaper_media(app(), "wallpaper-DISPLAY1"), std::nullopt);
    EXPECT_EQ(serialize_wallpaper_media(std::nullopt), "null");

    (*attached_media().lock())["wallpaper-DISPLAY1"] = "C:\\Media\\a \"b\".mp4";
    (*fullscreen_state().lock())["wallpaper-DISPLAY1"] = true;
    user_paused.store(true);

    // The answer combines the record's path with the fullscreen map entry and user_paused as they
    // are at call time. The serialized path shows its backslashes and quotes JSON-escaped.
    auto answer = get_wallpaper_media(app(), "wallpaper-DISPLAY1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(serialize_wallpaper_media(answer),
              R"({"path":"C:\\Media\\a \"b\".mp4","kind":"video","fullscreenPaused":true,"userPaused":true})");

    (*fullscreen_state().lock())["wallpaper-DISPLAY1"] = false;
    // Flags changed after the first answer appear in the next one, so they are read on each call
    // and not stored with the record.
    user_paused.store(false);
    answer = get_wallpaper_media(app(), "wallpaper-DISPLAY1");
    EXPECT_FALSE(answer->fullscreenPaused);
    EXPECT_FALSE(answer->userPaused);
}

// Paths are compared as plain strings: a different letter case or a doubled separator counts as
// another file.
TEST_F(QueriesTest, MediaInUseComparesPathsExactly) {
    (*attached_media().lock())["wallpaper-DISPLAY1"] = "/m/Clip.mp4";
    EXPECT_TRUE(is_media_in_use("/m/Clip.mp4"));
    EXPECT_FALSE(is_media_in_use("/m/clip.mp4"));
    EXPECT_FALSE(is_media_in_use("/m//Clip.mp4"));
}

TEST_F(QueriesTest, WallpaperWindowsAreFoundByTheirExactPrefix) {
    // Only labels starting with exactly "wallpaper-" count. The bare prefix with nothing after it
    // qualifies, while "Wallpaper-X" (case) and "wallpaper" (no hyphen) do not.
    for (const char* label : {"main", "warmup", "wallpaper-", "wallpaper-DISPLAY1", "Wallpaper-X", "wallpaper"})
        build(label);
    EXPECT_THAT(collect_wallpaper_windows(app()), UnorderedElementsAre("wallpaper-", "wallpaper-DISPLAY1"));
}

// Either a media record or a wallpaper window is enough on its own; an ordinary window like main
// is not.
TEST_F(QueriesTest, ActiveWhileARecordOrAWallpaperWindowExists) {
    build("main");
    EXPECT_FALSE(is_wallpaper_active(app()));
    (*attached_media().lock())["wallpaper-DISPLAY1"] = "/m/a.mp4";
    EXPECT_TRUE(is_wallpaper_active(app()));
    // The record is cleared before the window is built, so the last check proves the window alone
    // keeps it active.
    attached_media().lock()->clear();
    build("wallpaper-DISPLAY1");
    EXPECT_TRUE(is_wallpaper_active(app()));
}

TEST_F(QueriesTest, UserPauseRelabelsTheTrayItem) {
    auto item = shell.create_menu_item("pause", "暂停壁纸", true, std::nullopt);
    ASSERT_TRUE(item);
    // The tray item is handed to the shell as managed state; that is how apply_user_pause finds it
    // to relabel.
    shell.manage(std::make_shared<PauseMenuItem>(PauseMenuItem{*item}));

    ASSERT_TRUE(apply_user_pause(app(), true));
    EXPECT_TRUE(user_paused.load());
    EXPECT_EQ((*item)->text(), "恢复播放");
    ASSERT_TRUE(apply_user_pause(app(), false));
    EXPECT_EQ((*item)->text(), "暂停壁纸");

    // Each call sends one broadcast event (no target), carrying the new state as "true" or
    // "false".
    auto sent = events("wallpaper:user-paused");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, std::nullopt);
    EXPECT_EQ(sent[0].payload, "true");
    EXPECT_EQ(sent[1].payload, "false");

    // When the send fails, the call returns its own prefix plus the channel error. The pause flag
    // is still stored as true, but the tray text stays at its unpaused label.
    shell.fail_emit(1, "通道已关闭");
    auto failed = apply_user_pause(app(), true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "发送暂停事件失败: 通道已关闭");
    EXPECT_TRUE(user_paused.load());
    EXPECT_EQ((*item)->text(), "暂停壁纸");
}

// With no managed tray item there is nothing to relabel, and the call still succeeds.
TEST_F(QueriesTest, UserPauseWithoutATraySendsTheEventOnly) {
    ASSERT_TRUE(apply_user_pause(app(), true));
    EXPECT_TRUE(user_paused.load());
    EXPECT_EQ(events("wallpaper:user-paused").size(), 1u);
}

// On a poisoned record, the queries answer as if nothing is recorded, while the changing calls
// return the lock error.
TEST_F(QueriesTest, PoisonedMediaRecordFailsChangesAndEmptiesQueries) {
    const std::string path = media("clip.mp4");
    save_assignments({{"wallpaper-DISPLAY1", path}});
    (*attached_media().lock())["wallpaper-DISPLAY1"] = path;
    testing::poison(attached_media());

    EXPECT_EQ(get_wallpaper_media(app(), "wallpaper-DISPLAY1"), std::nullopt);
    EXPECT_FALSE(is_media_in_use(path));
    EXPECT_FALSE(is_wallpaper_active(app()));

    // The clear fails before any event is emitted.
    auto cleared = clear_wallpaper(app(), std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "状态锁异常");
    EXPECT_THAT(shell.events(), IsEmpty());

    auto applied = apply_wallpaper(app(), path, std::nullopt);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "状态锁异常");
    // The windows attached before the lock was taken stay; nothing is sent or saved.
    EXPECT_TRUE(attached("wallpaper-DISPLAY1"));
    // Active now only because the apply built a wallpaper window before failing on the record; at
    // the earlier check no window existed and the poisoned record counted as none.
    EXPECT_TRUE(is_wallpaper_active(app()));
    EXPECT_THAT(shell.events(), IsEmpty());
    EXPECT_EQ(saved_assignments().size(), 1u);
    EXPECT_EQ(last_applied(), std::nullopt);

    // Listing screens needs the record too, so it fails with the same lock error.
    auto screens = list_screens(app());
    ASSERT_FALSE(screens);
    EXPECT_EQ(screens.error(), "状态锁异常");
}

// Poison on these two slots makes their writes no-ops without failing the apply that performs
// them.
TEST_F(QueriesTest, PoisonedSlotsSkipTheirWritesAndDoNotFailAnApply) {
    set_attach_error("旧错误");
    *last_applied_media().lock() = "/m/old.mp4";
    testing::poison(last_attach_error());
    testing::poison(last_applied_media());

    // The two readers handle poison differently: the error getter answers with nothing, while the
    // copy reports the lock error.
    EXPECT_EQ(get_last_attach_error(), std::nullopt);
    auto copied = copy_last_applied_media();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "状态锁异常");

    const std::string path = media("clip.mp4");
    ASSERT_TRUE(apply_wallpaper(app(), path, std::string("wallpaper-DISPLAY1")));
    set_attach_error("新错误");
    clear_last_applied_media();

    // Once the poison is lifted the old values are still there, proving the writes made during the
    // poison were dropped.
    last_attach_error().clear_poison();
    last_applied_media().clear_poison();
    EXPECT_EQ(get_last_attach_error(), "旧错误");
    EXPECT_EQ(last_applied(), "/m/old.mp4");
    EXPECT_EQ(recorded().at("wallpaper-DISPLAY1"), path);
}

TEST_F(QueriesTest, DebugReportsArePrintedUnchanged) {
    const std::string payload = R"({"label":"wallpaper-DISPLAY1","viewport":"1920x1080@1.25","mode":"empty"})";
    // The debug payload is printed after a fixed tag, character for character.
    auto lines = logged([&] { log_wallpaper_debug(payload); });
    EXPECT_THAT(lines, ::testing::ElementsAre("[wallpaper-debug] " + payload));
}

}  // namespace
}  // namespace ori::testing_wallpaper
