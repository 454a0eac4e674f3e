/*
 * Tests the tray that create_tray builds on the headless shell: its menu ids and texts, its icon
 * and tooltip, the pause item kept in shell state, which tray-icon events and menu ids do
 * anything, and how failures become a returned error or a "[tray]" log line. Each test starts from
 * the fixture's shell with a hidden main window, and most check the shell's recorded ops, windows
 * or exit code after flush or wait_idle.
 */
#include "src/lib/tray.h"

#include "src/common/app_state.h"
#include "tests/lib/lib_fixture.h"

namespace ori::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Every test needs the configured main window, so that show, pause and quit act on a real window.
class TrayTest : public LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        // with_main_window also installs small_context, which has no default_window_icon; the icon
        // test replaces the context before building the tray.
        with_main_window();
    }
};

TEST_F(TrayTest, MenuIconAndPauseItem) {
    auto ctx = small_context();
    // 32 × 32 RGBA pixels is 32 * 32 * 4 = 4096 bytes, which is the size the tray's icon must
    // carry.
    ctx->default_window_icon = shell::Icon{32, 32, std::vector<std::uint8_t>(4096, 7)};
    shell.set_context(ctx);
    ASSERT_TRUE(create_tray(app).has_value());
    using Entry = std::pair<std::string, std::string>;
    // Each pair is an id and its shown text; an empty pair is a separator.
    EXPECT_EQ(shell.tray_menu_texts(),
              (std::vector<Entry>{{"show", "显示主窗口"},
                                  {"pause", "暂停壁纸"},
                                  {"", ""},
                                  {"start", "启动动态壁纸"},
                                  {"stop", "恢复静态壁纸"},
                                  {"", ""},
                                  {"quit", "退出"}}));
    auto tray = shell.tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->spec.id, "main-tray");
    EXPECT_EQ(tray->spec.tooltip, "Oriselle");
    EXPECT_FALSE(tray->spec.menu_on_left_click);
    ASSERT_TRUE(tray->spec.icon.has_value());
    EXPECT_EQ(tray->spec.icon->rgba.size(), 4096u);
    auto pause = shell.try_state<PauseMenuItem>();
    ASSERT_TRUE(pause && pause->item);
    EXPECT_EQ(pause->item->id(), "pause");
    // The pause state holds the same item object as menu entry 1, so relabelling it through the
    // state changes the shown menu.
    EXPECT_EQ(pause->item.get(), tray->spec.menu[1].item.get());
    for (const char* id : {"show", "pause", "start", "stop", "quit"}) EXPECT_TRUE(has_op(std::string("menu_item ") + id));
}

TEST_F(TrayTest, NoIconWithoutDefaultWindowIconAndItemFailureFailsTheTray) {
    ASSERT_TRUE(create_tray(app).has_value());
    EXPECT_FALSE(shell.tray()->spec.icon.has_value());

    // A second shell whose "stop" item fails: create_tray must pass that error on and leave this
    // shell with no tray at all.
    shell::testing::HeadlessShell other;
    other.fail_menu_item("stop", "菜单项创建失败");
    App a = app;
    a.shell = &other;
    auto built = create_tray(a);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "菜单项创建失败");
    EXPECT_FALSE(other.tray().has_value());
}

TEST_F(TrayTest, OnlyALeftClickReleaseShowsTheMainWindow) {
    ASSERT_TRUE(create_tray(app).has_value());
    using E = shell::TrayIconEvent;
    // Each event differs from a left-button release by one field, and none of them may show the
    // window.
    for (const E& ignored : {E{E::Kind::Click, E::Button::Left, E::ButtonState::Down},
                             E{E::Kind::Click, E::Button::Right, E::ButtonState::Up},
                             E{E::Kind::Click, E::Button::Middle, E::ButtonState::Up},
                             E{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up},
                             E{E::Kind::Enter, E::Button::Left, E::ButtonState::Up},
                             E{E::Kind::Move, E::Button::Left, E::ButtonState::Up},
                             E{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}}) {
        shell.simulate_tray_icon(ignored);
    }
    shell.flush();
    EXPECT_FALSE(has_op("show main"));
    shell.simulate_tray_icon(E{E::Kind::Click, E::Button::Left, E::ButtonState::Up});
    shell.flush();
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(TrayTest, ShowDestroysTheWarmupAndQuitExitsWithZero) {
    ASSERT_TRUE(create_tray(app).has_value());
    ASSERT_TRUE(create_warmup_window(app).has_value());
    // Menu ids match exactly: an unknown id and the upper-case "SHOW" do nothing, so the warm-up
    // window is kept.
    shell.simulate_tray_menu("unknown");
    shell.simulate_tray_menu("SHOW");
    shell.flush();
    EXPECT_TRUE(shell.has_window("warmup"));
    shell.simulate_tray_menu("show");
    shell.flush();
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_FALSE(shell.has_window("warmup"));
    EXPECT_FALSE(shell.exit_code().has_value());
    shell.simulate_tray_menu("quit");
    EXPECT_EQ(shell.exit_code(), 0);
    // Quitting sets exit code 0 without closing windows.
    EXPECT_TRUE(shell.has_window("main"));  // windows are not destroyed
}

TEST_F(TrayTest, StartWithoutAnyWallpaperThisRunIsOnlyLogged) {
    ASSERT_TRUE(create_tray(app).has_value());
    CaptureStdout();
    shell.simulate_tray_menu("start");
    // The handler's output is read only once the shell is idle, so the log line is already
    // written.
    shell.wait_idle();
    auto output = GetCapturedStdout();
    EXPECT_EQ(lines_with_tag(output, "[tray]"),
              std::vector<std::string>{"[tray] 启动动态壁纸失败: 本次运行尚未设置过动态壁纸"});
}

TEST_F(TrayTest, PauseTogglesAndRelabelsAndAFailedSendIsLogged) {
    ASSERT_TRUE(create_tray(app).has_value());
    shell.simulate_tray_menu("pause");
    EXPECT_TRUE(user_paused.load());
    EXPECT_EQ(shell.tray_menu_texts()[1].second, "恢复播放");
    shell.simulate_tray_menu("pause");
    EXPECT_FALSE(user_paused.load());
    EXPECT_EQ(shell.tray_menu_texts()[1].second, "暂停壁纸");

    // With emits failing, the pause toggle must print exactly one "[tray]" line with the failure
    // prefix.
    shell.fail_emit(100, "事件通道已关闭");
    CaptureStdout();
    shell.simulate_tray_menu("pause");
    auto output = GetCapturedStdout();
    shell.fail_emit(0);
    auto lines = lines_with_tag(output, "[tray]");
    ASSERT_EQ(lines.size(), 1u) << output;
    EXPECT_EQ(lines[0].rfind("[tray] 切换暂停失败: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace ori::testing
