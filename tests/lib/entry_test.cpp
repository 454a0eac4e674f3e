/*
 * Tests the start-up code: the --hidden check on the command line, the warm-up window, and the
 * order in which run and setup_app register facilities and call the shell. It also covers how the
 * main window reacts to close requests, tray hosts coming and going, second instances and end
 * requests. The headless shell records each operation as text, so most checks compare relative
 * positions with op_index and has_op rather than timing. StartupTest goes through run with setup
 * only. HiddenStartOrderTest and HiddenStartTrayTest call setup_app directly so they can hold the
 * start at the step under test.
 */
#include "src/lib/entry.h"

#include "media/swap_journal.h"

#include "tests/lib/lib_fixture.h"

namespace ori::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(ArgsContainHidden, ExactTextAnywhere) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    // Only an argument exactly equal to "--hidden" counts, at any position including the first. A
    // case change, a value suffix, a trailing space or a single dash does not count, and an empty
    // list is not hidden.
    for (const Case& c : std::vector<Case>{{{"/opt/morvelane", "--hidden"}, true},
                                           {{"/opt/morvelane", "a", "--hidden", "b"}, true},
                                           {{"--hidden"}, true},
                                           {{"/opt/morvelane"}, false},
                                           {{"/opt/morvelane", "--Hidden"}, false},
                                           {{"/opt/morvelane", "--hidden=1"}, false},
                                           {{"/opt/morvelane", "--hidden "}, false},
                                           {{"/opt/morvelane", "-hidden"}, false},
                                           {{}, false}}) {
        EXPECT_EQ(args_contain_hidden(c.args), c.hidden) << ::testing::PrintToString(c.args);
    }
}

class WarmupTest : public LibTest {};

TEST_F(WarmupTest, PlacedEightPhysicalPixelsInsideThePrimaryBottomRightCorner) {
    struct Case {
        shell::Monitor monitor;
        double x, y;
    };
    // The expected position is origin plus size minus 8, divided by the scale. For B: x is (-1920
    // + 1920 - 8) / 1.5 and y is (0 + 1080 - 8) / 1.5. For C: (100 + 2560 - 8) / 1.25 and (50 +
    // 1440 - 8) / 1.25.
    for (const Case& c : std::vector<Case>{
             {{"A", 1920, 1080, 0, 0, 1.0}, 1912.0, 1072.0},
             {{"B", 1920, 1080, -1920, 0, 1.5}, -8.0 / 1.5, 1072.0 / 1.5},
             {{"C", 2560, 1440, 100, 50, 1.25}, 2652.0 / 1.25, 1482.0 / 1.25},
         }) {
        // Each case gets a fresh shell and a copy of app pointing at it, because
        // create_warmup_window does not build a second warm-up window in a shell that already has
        // one.
        shell::testing::HeadlessShell local_shell;
        local_shell.set_primary_monitor(c.monitor);
        App a = app;
        a.shell = &local_shell;
        ASSERT_TRUE(create_warmup_window(a).has_value());
        local_shell.flush();
        auto w = local_shell.window("warmup");
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->spec.position.has_value());
        EXPECT_DOUBLE_EQ(w->spec.position->first, c.x) << *c.monitor.name;
        EXPECT_DOUBLE_EQ(w->spec.position->second, c.y) << *c.monitor.name;
    }
}

TEST_F(WarmupTest, ZeroPositionWithoutPrimaryOrWhenTheQueryFails) {
    // With no primary monitor, or when the query fails, the window is still built, at (0, 0).
    shell.set_primary_monitor(std::nullopt);
    ASSERT_TRUE(create_warmup_window(app).has_value());
    EXPECT_EQ(shell.window("warmup")->spec.position, (std::pair{0.0, 0.0}));

    shell::testing::HeadlessShell failing;
    failing.set_monitors({primary_monitor()});
    failing.fail_primary_monitor("查询失败");
    App a = app;
    a.shell = &failing;
    ASSERT_TRUE(create_warmup_window(a).has_value());
    EXPECT_EQ(failing.window("warmup")->spec.position, (std::pair{0.0, 0.0}));
}

TEST_F(WarmupTest, BuiltWithItsPropertiesThenHiddenAndNeverTwice) {
    // Called twice, yet the ops list below shows one build and one hide.
    ASSERT_TRUE(create_warmup_window(app).has_value());
    ASSERT_TRUE(create_warmup_window(app).has_value());
    shell.flush();
    auto w = shell.window("warmup");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->spec.page, "wallpaper.html");
    EXPECT_EQ(w->spec.title, "Morvelane Warmup");
    EXPECT_EQ(w->spec.inner_size, (std::pair{64.0, 64.0}));
    EXPECT_FALSE(w->spec.resizable);
    EXPECT_FALSE(w->spec.decorations);
    EXPECT_FALSE(w->spec.focused);
    EXPECT_TRUE(w->spec.skip_taskbar);
    // The spec asks for a visible window, yet it ends hidden: it is built shown and then hidden
    // straight away, as the ops confirm.
    EXPECT_TRUE(w->spec.visible);
    EXPECT_FALSE(w->spec.centered);
    EXPECT_EQ(w->spec.browser_args,
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
              "--autoplay-policy=no-user-gesture-required");
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(shell.ops(), (std::vector<std::string>{"build warmup", "hide warmup"}));
}

TEST_F(WarmupTest, BuildErrorIsWrapped) {
    shell.fail_build_window("warmup", "没有显示器");
    auto built = create_warmup_window(app);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "创建预热窗口失败: 没有显示器");
}

class StartupTest : public LibTest {
protected:
    // set_run_setup_only makes run stop after setup. wait_idle lets queued work finish before
    // stdout is read, and run must return 0.
    void run_setup(const std::vector<std::string>& args) {
        shell.set_run_setup_only(true);
        CaptureStdout();
        int code = run(app, args);
        shell.wait_idle();
        output = GetCapturedStdout();
        EXPECT_EQ(code, 0);
    }
    std::string output;
};

TEST_F(StartupTest, RunRegistersFacilitiesInOrderAndANormalStartShowsTheMainWindowLast) {
    run_setup({"/opt/morvelane"});
    // A normal start registers exactly these facilities in this order, without
    // hold_configured_pages.
    EXPECT_EQ(shell.registered_facilities(),
              (std::vector<std::string>{"single_instance", "opener", "dialogs", "autostart", "command_handler",
                                        "setup_hook"}));
    // The autostart facility is registered with "--hidden" as its launch argument, which the
    // hidden-start tests rely on.
    EXPECT_EQ(shell.autostart_args(), std::vector<std::string>{"--hidden"});
    EXPECT_TRUE(shell.has_command_handler());
    EXPECT_FALSE(started_hidden.load());
    // The main window is built before setup. The debug listener, menu items, tray and close hook
    // follow, and unminimize, show and focus come last.
    EXPECT_LT(op_index("build main"), op_index("setup"));
    EXPECT_LT(op_index("setup"), op_index("listen_any wallpaper:debug"));
    EXPECT_LT(op_index("listen_any wallpaper:debug"), op_index("menu_item show"));
    EXPECT_LT(op_index("menu_item quit"), op_index("tray main-tray"));
    EXPECT_LT(op_index("tray main-tray"), op_index("hook main"));
    EXPECT_LT(op_index("hook main"), op_index("unminimize main"));
    EXPECT_LT(op_index("unminimize main"), op_index("show main"));
    EXPECT_LT(op_index("show main"), op_index("focus main"));
    EXPECT_FALSE(has_op("build warmup"));
    auto main = shell.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
}

TEST_F(StartupTest, HiddenStartNormalisesAutostartFirstBuildsTheWarmupAndShowsNothing) {
    std::filesystem::path exe = tmp.path() / "morvelane";
    std::ofstream(exe) << "x";
    // The stored value is in unquoted form, so the hidden start must rewrite it to the quoted form
    // and log exactly one line.
    registry.put_string(win32::kRunSubKey, u"Oriselle", shell::utf8_to_utf16(exe.string() + " --hidden"));
    run_setup({exe.string(), "--hidden"});
    EXPECT_TRUE(started_hidden.load());
    EXPECT_EQ(lines_with_tag(output, "[autostart]"),
              std::vector<std::string>{"[autostart] 启动项已规范化: \"" + exe.string() + "\" --hidden"});
    // A hidden start adds hold_configured_pages before setup_hook, so pages wait for
    // load_held_pages.
    EXPECT_EQ(shell.registered_facilities(),
              (std::vector<std::string>{"single_instance", "opener", "dialogs", "autostart", "command_handler",
                                        "hold_configured_pages", "setup_hook"}));
    EXPECT_LT(op_index("setup"), op_index("listen_any wallpaper:debug"));
    EXPECT_LT(op_index("listen_any wallpaper:debug"), op_index("tray main-tray"));
    EXPECT_LT(op_index("tray main-tray"), op_index("hook main"));
    // Nothing to restore: the warm-up window and the main page follow at once.
    EXPECT_LT(op_index("hook main"), op_index("build warmup"));
    EXPECT_LT(op_index("build warmup"), op_index("hide warmup"));
    EXPECT_LT(op_index("hide warmup"), op_index("load_held_pages"));
    EXPECT_FALSE(has_op("show main"));
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_FALSE(shell.window("warmup")->visible);
}

// A hidden start with a wallpaper on screen builds the warm-up window and loads the main page
// only after that wallpaper's page reported its first frame; a main window shown before then
// means no warm-up window at all.
class HiddenStartOrderTest : public StartupTest {
protected:
    void start_hidden_with_a_wallpaper() {
        with_main_window();
        shell::WindowSpec wallpaper;
        wallpaper.label = "wallpaper-0";
        wallpaper.page = "wallpaper.html";
        ASSERT_TRUE(shell.build_window(wallpaper).has_value());
        ASSERT_TRUE(setup_app(app, {"/opt/morvelane", "--hidden"}).has_value());
        // Long enough for the restore; the wait for the first frame lasts far longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shell.flush();
        // Neither step has happened after the sleep, so the start is waiting on the frame, not on
        // time.
        EXPECT_FALSE(has_op("build warmup"));
        EXPECT_FALSE(has_op("load_held_pages"));
    }
    // Simulates the wallpaper page emitting wallpaper:first-frame with its own label as payload;
    // wait_idle lets the steps that depend on it run.
    void first_frame() {
        shell.simulate_page_call("wallpaper-0", "event|emit",
                                 R"({"event":"wallpaper:first-frame","payload":"wallpaper-0"})");
        shell.wait_idle();
    }
};

TEST_F(HiddenStartOrderTest, WarmupAndMainPageFollowTheFirstFrame) {
    start_hidden_with_a_wallpaper();
    first_frame();
    EXPECT_LT(op_index("build warmup"), op_index("hide warmup"));
    EXPECT_LT(op_index("hide warmup"), op_index("load_held_pages"));
    EXPECT_FALSE(shell.window("warmup")->visible);
}

TEST_F(HiddenStartOrderTest, MainWindowShownBeforeTheFirstFrameMeansNoWarmup) {
    start_hidden_with_a_wallpaper();
    // Showing the main window before the frame cancels the warm-up, but the held pages still load
    // once the frame comes.
    show_main_window(app);
    first_frame();
    EXPECT_TRUE(has_op("load_held_pages"));
    EXPECT_FALSE(has_op("build warmup"));
    EXPECT_FALSE(shell.has_window("warmup"));
}

TEST_F(StartupTest, FailingWarmupIsLoggedAndStartUpGoesOn) {
    // The shell's error is wrapped under the "[warmup]" tag, and run still returns 0, as run_setup
    // checks.
    shell.fail_build_window("warmup", "窗口系统不可用");
    run_setup({"/opt/morvelane", "--hidden"});
    EXPECT_EQ(lines_with_tag(output, "[warmup]"),
              std::vector<std::string>{"[warmup] 创建预热窗口失败: 窗口系统不可用"});
    EXPECT_TRUE(has_op("tray main-tray"));
}

TEST_F(StartupTest, TrayFailureFailsTheStartUpHook) {
    // setup_app returns the tray error unchanged, and neither the close hook nor the show happens.
    with_main_window();
    shell.fail_tray("托盘不可用");
    auto status = setup_app(app, {"/opt/morvelane"});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "托盘不可用");
    EXPECT_FALSE(has_op("hook main"));
    EXPECT_FALSE(has_op("show main"));
}

TEST_F(StartupTest, TrayFailureEndsTheProgramWithTheShellsError) {
    // The threadsafe style runs the death test in a freshly started process, so threads the shell
    // left behind do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // run ends the process with code 1, and the tray error text must appear on stderr.
    EXPECT_EXIT(
        {
            shell.fail_tray("托盘不可用");
            run(app, {"/opt/morvelane"});
        },
        ::testing::ExitedWithCode(1), "托盘不可用");
}

// The journal says swapping: the new file still sits at clip.tmp.mp4 and the old one in backup.
// Start-up must finish the swap, put the new content at clip.mp4, and delete the temp file and the
// journal.
TEST_F(StartupTest, AReencodeKilledBetweenItsRenamesIsFinishedBeforeTheGalleryIsUsed) {
    const auto gallery = tmp.path() / "local" / "wallpapers";
    const auto backup = tmp.path() / "local" / "backup";
    std::filesystem::create_directories(gallery);
    std::filesystem::create_directories(backup);
    std::ofstream(gallery / "clip.tmp.mp4") << "new";
    std::ofstream(backup / "clip.mp4") << "old";
    ASSERT_TRUE(
        write_transcode_journal(app, {TranscodeJournal::Phase::swapping, gallery / "clip.mp4", backup / "clip.mp4"}));
    run_setup({"/opt/morvelane"});
    std::ifstream in(gallery / "clip.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_FALSE(std::filesystem::exists(gallery / "clip.tmp.mp4"));
    EXPECT_FALSE(std::filesystem::exists(*transcode_journal_path(app)));
}

class MainWindowTest : public LibTest {};

TEST_F(MainWindowTest, CloseRequestOnlyHidesTheMainWindow) {
    with_main_window(true);
    ASSERT_TRUE(install_main_window_hook(app).has_value());
    // The request is answered false, and the window remains but is hidden.
    EXPECT_FALSE(shell.simulate_close_request("main"));
    auto main = shell.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(main->visible);
}

// Where no tray host shows the icon the window is minimised, never hidden; a window hidden into a
// tray whose host goes away comes back minimised; one that is shown stays as it is.
TEST_F(MainWindowTest, WithoutATrayHostCloseMinimisesAndALostTrayGivesTheWindowBack) {
    with_main_window(true);
    ASSERT_TRUE(install_main_window_hook(app).has_value());
    // setup_app is not run here, so the test wires the tray-hosting callback itself.
    app.sh().on_tray_hosted_changed([this](bool hosted) { on_tray_hosting_changed(app, hosted); });
    shell.simulate_tray_hosted(false);
    EXPECT_FALSE(shell.simulate_close_request("main"));
    shell.flush();
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->minimized);

    // Once a tray hosts the icon, close hides the window; losing the tray brings it back
    // minimised.
    show_main_window(app);
    shell.simulate_tray_hosted(true);
    EXPECT_FALSE(shell.simulate_close_request("main"));
    shell.flush();
    EXPECT_FALSE(shell.window("main")->visible);
    shell.simulate_tray_hosted(false);
    shell.flush();
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->minimized);

    // A shown window is left as it is when the tray comes and goes.
    show_main_window(app);
    shell.simulate_tray_hosted(true);
    shell.simulate_tray_hosted(false);
    shell.flush();
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_FALSE(shell.window("main")->minimized);
}

// A hidden start waits in the tray. Where no host shows the icon after the grace, the window
// comes up minimised; a tray that comes later takes it back, unless the user took it up; a tray
// that goes away gives it back again.
class HiddenStartTrayTest : public MainWindowTest {
protected:
    // Sets tray hosting before setup and checks that the window stays hidden through the start-up
    // waits. It then ends the grace by calling on_tray_host_grace_over directly.
    void start_hidden(bool hosted) {
        shell.simulate_tray_hosted(hosted);
        with_main_window(false);
        ASSERT_TRUE(setup_app(app, {"/opt/morvelane", "--hidden"}).has_value());
        end_startup_waits();  // the grace is the test's own, ended by calling it
        shell.wait_idle();
        EXPECT_FALSE(shell.window("main")->visible);
        on_tray_host_grace_over(app);
        shell.flush();
    }
    void tray(bool hosted) {
        shell.simulate_tray_hosted(hosted);
        shell.flush();
    }
    bool visible() { return shell.window("main")->visible; }
    bool minimised() { return shell.window("main")->minimized; }
};

TEST_F(HiddenStartTrayTest, WithoutAHostTheWindowComesUpMinimisedAndALateTrayTakesItBack) {
    start_hidden(false);
    EXPECT_TRUE(visible());
    EXPECT_TRUE(minimised());
    tray(true);
    EXPECT_FALSE(visible());
    tray(false);
    EXPECT_TRUE(visible());
    EXPECT_TRUE(minimised());
}

TEST_F(HiddenStartTrayTest, AWindowTheUserTookUpStaysWhenATrayComes) {
    start_hidden(false);
    // A focus event marks the window as taken up by the user, so a later tray does not hide it.
    shell.simulate_window_event("main", shell::WindowEvent::Kind::Focused);
    tray(true);
    EXPECT_TRUE(visible());
}

// No window manager lists windows: a minimised window could not be found, and would cover the
// wallpaper where nothing can minimise it.
TEST_F(HiddenStartTrayTest, WithoutAWindowListTheWindowStaysHidden) {
    shell.set_windows_listed(false);
    start_hidden(false);
    EXPECT_FALSE(visible());
}

TEST_F(HiddenStartTrayTest, HostedFromTheStartTheWindowStaysInTheTrayUntilTheTrayGoes) {
    start_hidden(true);
    EXPECT_FALSE(visible());
    tray(false);
    EXPECT_TRUE(visible());
    EXPECT_TRUE(minimised());
}

// An end signal takes the tray's quit path: the wallpapers leave the desktop layer, exit code 0.
TEST_F(StartupTest, AnEndRequestQuitsAsTheTrayDoes) {
    // No exit code after setup. The end request sets 0 while the main window still exists.
    run_setup({"/opt/morvelane"});
    EXPECT_FALSE(shell.exit_code().has_value());
    shell.simulate_end_request();
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_TRUE(shell.has_window("main"));
}

// With no main window, installing the hook, building the warm-up window and showing all succeed
// without touching "main".
TEST_F(MainWindowTest, WithoutMainWindowNothingHappens) {
    ASSERT_TRUE(install_main_window_hook(app).has_value());
    ASSERT_TRUE(create_warmup_window(app).has_value());
    show_main_window(app);
    shell.flush();
    EXPECT_TRUE(shell.has_window("warmup"));
    EXPECT_FALSE(has_op("hook main"));
}

TEST_F(MainWindowTest, SecondInstanceShowsUnlessHidden) {
    with_main_window();
    ASSERT_TRUE(create_warmup_window(app).has_value());
    // The window is minimised first so the restore path has to unminimize it.
    shell.simulate_minimize("main");
    shell.register_single_instance(
        [this](const std::vector<std::string>& args, const std::string& cwd) { on_second_instance(app, args, cwd); });

    // A second instance started with --hidden leaves the window hidden and the warm-up window in
    // place.
    shell.simulate_second_instance({"/opt/morvelane", "--hidden"}, "/tmp");
    shell.flush();
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_TRUE(shell.has_window("warmup"));

    // The ops are cleared so the final check covers only the second call.
    shell.clear_ops();
    // "--HIDDEN" is not the flag, so the window is unminimised, shown and focused, and the warm-up
    // window is destroyed, in that order.
    shell.simulate_second_instance({"/opt/morvelane", "--HIDDEN"}, "/tmp");
    shell.flush();
    auto main = shell.window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(shell.has_window("warmup"));
    EXPECT_EQ(shell.ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main", "destroy warmup"}));
}

}  // namespace
}  // namespace ori::testing
