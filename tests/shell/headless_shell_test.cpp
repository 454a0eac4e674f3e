/*
 * Tests HeadlessShell, a Shell with no real windows that runs its event loop on a separate thread,
 * records window operations and emitted events, and lets tests inject faults. Work sent with
 * run_on_main_thread and window requests from other threads are queued to the loop and applied in
 * request order, and flush waits for them. run builds the configured windows hidden, calls the
 * setup hook on the loop and returns the exit code. Page calls are checked against the context's
 * capabilities and origin before reaching built-in commands or the command handler. Given a
 * simulated desktop, each window also gets a native handle whose moves are mirrored back.
 */
#include "platform/shell/testing/headless_shell.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/simulated/desktop.h"
#include "platform/win32/simulated/memory_registry.h"

namespace ori::shell::testing {
namespace {

// Builds a context with one hidden, centred main window and a capability that grants the listed
// core and autostart commands to windows labelled main, wallpaper-* or warmup.
std::shared_ptr<AppContext> sample_context() {
    auto ctx = std::make_shared<AppContext>();
    ctx->product_name = "Oriselle";
    ctx->version = "0.2.6";
    ctx->package.name = "Oriselle";
    ConfiguredWindow main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Oriselle";
    main.width = 860;
    main.height = 600;
    // run must keep it hidden, as the run test checks at its end.
    main.visible = false;
    main.centered = true;
    ctx->windows.push_back(main);
    Capability cap;
    // 'wallpaper-*' is a pattern, so wallpaper-0 and wallpaper-1 match while 'other' does not.
    cap.window_patterns = {"main", "wallpaper-*", "warmup"};
    cap.permissions = {PermissionSet{"core", {"app|version", "event|listen", "event|emit", "event|emit_to"}},
                       PermissionSet{"autostart", {"autostart|enable", "autostart|disable", "autostart|is_enabled"}}};
    ctx->capabilities.push_back(cap);
    return ctx;
}

// Gives the minimal spec that tests pass to build_window directly.
WindowSpec spec(const std::string& label) {
    WindowSpec s;
    s.label = label;
    s.page = "wallpaper.html";
    return s;
}

TEST(HeadlessShell, MainThreadWorkAndWindowOpsRunOnTheLoopInRequestOrder) {
    HeadlessShell shell;
    EXPECT_FALSE(shell.on_event_loop_thread());
    // Build is queued like other window requests and shows up first in ops().
    ASSERT_TRUE(shell.build_window(spec("a")).has_value());
    std::atomic<bool> on_loop{false};
    std::vector<std::string> seen;
    ASSERT_TRUE(shell.run_on_main_thread([&] {
        on_loop = shell.on_event_loop_thread();
        // A request made on the loop runs at once.
        (void)shell.hide_window("a");
        // The hide requested on the loop thread is already applied here, so it is the last
        // recorded op.
        seen = shell.ops();
    }).has_value());
    // Requested from the test thread, so it is queued behind the earlier work, and flush below
    // waits for it.
    ASSERT_TRUE(shell.show_window("a").has_value());
    ASSERT_TRUE(shell.focus_window("a").has_value());
    shell.flush();
    EXPECT_TRUE(on_loop.load());
    EXPECT_EQ(seen.back(), "hide a");
    // The order matches the request order: build, the hide from the loop, then show and focus.
    EXPECT_EQ(shell.ops(), (std::vector<std::string>{"build a", "hide a", "show a", "focus a"}));
    auto w = shell.window("a");
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    // An unknown label is an error, not silently ignored.
    EXPECT_FALSE(shell.show_window("missing").has_value());
}

TEST(HeadlessShell, RunBuildsConfiguredWindowsHiddenRunsSetupOnLoopAndWaitsForExit) {
    HeadlessShell shell;
    std::atomic<bool> hook_on_loop{false};
    shell.set_setup_hook([&](Shell& s) -> Status {
        hook_on_loop = s.on_event_loop_thread();
        // run builds the configured windows before calling the hook, so main exists here.
        EXPECT_TRUE(s.has_window("main"));
        // The loop goes on after the hook; an exit request from it ends run().
        return s.run_on_main_thread([&s] { s.exit(3); });
    });
    auto code = shell.run(sample_context());
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 3);
    EXPECT_TRUE(hook_on_loop.load());
    // Configured windows stay hidden because visible was false in the context.
    EXPECT_FALSE(shell.window("main")->visible);
}

TEST(HeadlessShell, SetupErrorFailsRunAndSetupOnlyReturnsAtOnce) {
    HeadlessShell failing;
    // The hook's error text becomes run's error unchanged.
    failing.set_setup_hook([](Shell&) -> Status { return fail("托盘失败"); });
    auto r = failing.run(sample_context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "托盘失败");

    HeadlessShell quick;
    // In setup-only mode, run returns 0 once the hook succeeds, without waiting for an exit
    // request.
    quick.set_run_setup_only(true);
    quick.set_setup_hook([](Shell&) -> Status { return {}; });
    EXPECT_EQ(quick.run(sample_context()).value(), 0);
}

TEST(HeadlessShell, CloseRequestGoesThroughHooksThatMayPreventIt) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build_window(spec("keep")).has_value());
    ASSERT_TRUE(shell.build_window(spec("gone")).has_value());
    // Only keep gets a hook, and it sets prevent_close on CloseRequested, so its close request
    // returns false and the window survives.
    ASSERT_TRUE(shell.on_window_event("keep", [](WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested) e.prevent_close = true;
    }).has_value());
    EXPECT_FALSE(shell.simulate_close_request("keep"));
    // With no hook, the close goes ahead: gone leaves window_labels and is listed as destroyed.
    EXPECT_TRUE(shell.simulate_close_request("gone"));
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"keep"});
    EXPECT_EQ(shell.destroyed_windows(), std::vector<std::string>{"gone"});
}

TEST(HeadlessShell, EmitsAreRecordedDeliveredToNativeListenersAndFailOnRequest) {
    HeadlessShell shell;
    std::vector<std::string> got;
    shell.listen_any("x", [&](const std::string& p) { got.push_back(p); });
    ASSERT_TRUE(shell.emit("x", "1").has_value());
    // Makes the next emit to wallpaper-1 fail with the given text, and the emit after that
    // succeeds again.
    shell.fail_emit(1, "坏了", "wallpaper-1");
    ASSERT_TRUE(shell.emit_to("wallpaper-0", "x", "2").has_value());
    auto failed = shell.emit_to("wallpaper-1", "x", "3");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "坏了");
    ASSERT_TRUE(shell.emit_to("wallpaper-1", "x", "4").has_value());
    // The failed emit with payload 3 reached no native listener.
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "4"}));
    // The untargeted emit counts for every label, so wallpaper-1 sees payloads 1 and 4 but not 2,
    // which went to wallpaper-0, nor the failed 3.
    auto for1 = shell.events_for("wallpaper-1");
    ASSERT_EQ(for1.size(), 2u);
    EXPECT_EQ(for1[0].payload, "1");
    EXPECT_EQ(for1[1].payload, "4");
}

TEST(HeadlessShell, PageCallsCheckTheGrantAndReachTheHandler) {
    HeadlessShell shell;
    shell.set_context(sample_context());
    shell.set_command_handler([&](const Invocation& call) {
        // Returning false leaves the command to the shell's own handling.
        if (call.command != "echo") return false;
        EXPECT_TRUE(shell.on_event_loop_thread());
        call.responder->resolve(call.args.dump());
        return true;
    });
    // A label that no capability names still reaches echo, so the grant check did not stop this
    // handler command.
    auto echo = shell.simulate_page_call("anything", "echo", R"({"a":1.0})");
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.payload, R"({"a":1.0})");
    // The responder was resolved exactly once.
    EXPECT_EQ(echo.answer_count, 1);
    // Command names are case-sensitive: the handler declines 'Echo', and the call is still
    // answered, with an error.
    auto unknown = shell.simulate_page_call("main", "Echo", "{}");
    EXPECT_TRUE(unknown.answered);
    EXPECT_FALSE(unknown.ok);

    // The version comes back as a JSON string, hence the quotes.
    EXPECT_EQ(shell.simulate_page_call("main", "app|version", "{}").payload, "\"0.2.6\"");
    auto refused = shell.simulate_page_call("other", "app|version", "{}");
    EXPECT_FALSE(refused.ok);
    // The refusal names both the window and the command.
    EXPECT_NE(refused.payload.find("other"), std::string::npos);
    EXPECT_NE(refused.payload.find("app|version"), std::string::npos);
    // window|hide is not in the capability, so even main is refused.
    EXPECT_FALSE(shell.simulate_page_call("main", "window|hide", "{}").ok);
    shell.set_page_is_local(false);
    // A page that is not the program's own is refused even when the window holds the grant.
    EXPECT_FALSE(shell.simulate_page_call("main", "app|version", "{}").ok);
    shell.set_page_is_local(true);

    std::string debug;
    shell.listen_any("wallpaper:debug", [&](const std::string& p) { debug = p; });
    // The payload object is handed to native listeners as its JSON text.
    auto emitted =
        shell.simulate_page_call("wallpaper-0", "event|emit", R"({"event":"wallpaper:debug","payload":{"m":"hi"}})");
    EXPECT_TRUE(emitted.ok);
    EXPECT_EQ(debug, R"({"m":"hi"})");
}

TEST(HeadlessShell, AutostartThroughRegistryFromPages) {
    win32::sim::MemoryRegistry registry;
    HeadlessShell shell;
    shell.set_context(sample_context());
    // The registered arguments and the path given to set_registry form the stored command line, as
    // checked against the registry below.
    shell.register_autostart({"--hidden"});
    shell.set_registry(&registry, "/opt/o/morvelane");
    EXPECT_EQ(shell.simulate_page_call("main", "autostart|is_enabled", "{}").payload, "false");
    EXPECT_TRUE(shell.simulate_page_call("main", "autostart|enable", "{}").ok);
    EXPECT_EQ(registry.string_value(win32::kRunSubKey, u"Oriselle"), u"/opt/o/morvelane --hidden");
    EXPECT_EQ(shell.simulate_page_call("main", "autostart|is_enabled", "{}").payload, "true");
    EXPECT_TRUE(shell.simulate_page_call("main", "autostart|disable", "{}").ok);
    EXPECT_FALSE(registry.string_value(win32::kRunSubKey, u"Oriselle").has_value());
}

TEST(HeadlessShell, WindowsAreRegisteredInTheNativeHost) {
    auto desktop = win32::sim::SimulatedDesktop::with_explorer_desktop({Monitor{"\\\\.\\DISPLAY1", 1920, 1080, 0, 0, 1.0}});
    HeadlessShell shell(desktop.get());
    auto s = spec("wallpaper-DISPLAY1");
    s.inner_size = std::pair{100.0, 50.0};
    s.position = std::pair{10.0, 20.0};
    s.decorations = false;
    ASSERT_TRUE(shell.build_window(s).has_value());
    auto handle = shell.native_handle("wallpaper-DISPLAY1");
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(desktop->is_window(*handle));
    win32::Rect rect;
    ASSERT_TRUE(desktop->get_window_rect(*handle, &rect));
    // Rect holds left, top, right, bottom: position 10,20 plus size 100x50 gives right 110 and
    // bottom 70.
    EXPECT_EQ(rect, (win32::Rect{10, 20, 110, 70}));
    // The model moving the window reaches the recorded window.
    desktop->set_window_pos(*handle, 0, 5, 6, 30, 40, win32::SWP_NOZORDER);
    // Moving the native window to 5,6 with size 30x40 updates the shell's record to 5,6,35,46, so
    // the shell follows native-side moves.
    EXPECT_EQ(shell.window("wallpaper-DISPLAY1")->frame, (win32::Rect{5, 6, 35, 46}));
    ASSERT_TRUE(shell.destroy_window("wallpaper-DISPLAY1").has_value());
    // Destroy is queued, and the native window is gone only after flush.
    shell.flush();
    EXPECT_FALSE(desktop->is_window(*handle));
}

TEST(HeadlessShell, NativeHandleAndBuildFaults) {
    HeadlessShell shell;
    shell.fail_build_window("bad", "不行");
    auto built = shell.build_window(spec("bad"));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "不行");
    ASSERT_TRUE(shell.build_window(spec("w")).has_value());
    // A second window with the same label is refused.
    EXPECT_FALSE(shell.build_window(spec("w")).has_value());  // same label twice
    // The next two native_handle calls for w fail, then it works again.
    shell.fail_native_handle("w", 2);
    EXPECT_FALSE(shell.native_handle("w").has_value());
    EXPECT_FALSE(shell.native_handle("w").has_value());
    EXPECT_TRUE(shell.native_handle("w").has_value());
}

}  // namespace
}  // namespace ori::shell::testing
