// Program entry and start-up: facility registration, the context thread, the start-up hook,
// the warm-up window and the main-window operations.
#include "src/lib/entry.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/app_config.h"
#include "media/swap_journal.h"
#include "src/common/log.h"
#include "src/fullscreen/fullscreen.h"
#include "src/lib/autostart.h"
#include "src/lib/commands.h"
#include "src/lib/tray.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

std::atomic<bool> started_hidden{false};
std::atomic<bool> main_window_shown{false};
std::atomic<bool> main_window_in_tray{false};
std::atomic<bool> main_window_minimised_for_tray{false};

namespace {

constexpr std::string_view kHiddenArg = "--hidden";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kContextFailedExitCode = 101;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

struct ContextJob {
    std::shared_ptr<const shell::AppContext> context;
    bool failed = false;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_app_context();
        if (!job->context) job->failed = true;
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// Builds the context on its own thread: the embedded page table needs a large stack.
// Returns nullopt when the thread could not be started.
std::optional<ContextJob> build_context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    int started = pthread_create(&thread, &attr, &build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (started != 0) return std::nullopt;
    pthread_setname_np(thread, "build-context");
    pthread_join(thread, nullptr);
    return job;
}

// A hidden start puts the wallpapers first: the warm-up window and the main page (each with a
// web process of its own) are built once every restored wallpaper shows its first frame, so
// they do not compete with it. The wallpaper page reports that frame with this event.
constexpr const char* kFirstFrameEvent = "wallpaper:first-frame";
// How long the deferred start-up waits for the restore, then for the first frames.
constexpr auto kRestoreWait = std::chrono::seconds(60);
constexpr auto kFirstFrameWait = std::chrono::seconds(10);
// How long a hidden start gives a tray host (a watcher taking the item, a system tray embedding
// the icon) before the main window comes up minimised instead.
constexpr auto kTrayHostGrace = std::chrono::seconds(5);

// What the deferred start-up jobs wait for: the first frames, a tray host, the program's end
// (which the process waits out: it joins the jobs).
struct StartupWaits {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> labels;
    bool tray_hosted = false;
    bool ending = false;
};

StartupWaits& startup_waits() {
    static auto* waits = new StartupWaits;  // never destroyed: read by a detached job at exit
    return *waits;
}

// A start begins with nothing seen yet.
void reset_startup_waits() {
    auto& waits = startup_waits();
    std::lock_guard lock(waits.mutex);
    waits.labels.clear();
    waits.tray_hosted = false;
    waits.ending = false;
}

void note_startup_wait(bool StartupWaits::*flag) {
    auto& waits = startup_waits();
    {
        std::lock_guard lock(waits.mutex);
        waits.*flag = true;
    }
    waits.changed.notify_all();
}

void note_first_frame(const std::string& payload) {
    auto label = nlohmann::json::parse(payload, nullptr, false);
    if (!label.is_string()) return;
    auto& frames = startup_waits();
    {
        std::lock_guard lock(frames.mutex);
        frames.labels.insert(label.get<std::string>());
    }
    frames.changed.notify_all();
}

// Event-loop thread: what a hidden start put off.
void finish_hidden_startup(App app) {
    shell::Shell& sh = app.sh();
    if (!main_window_shown.load()) {
        if (auto built = create_warmup_window(app); !built) log_line(fmt::format("[warmup] {}", built.error()));
        // Shown meanwhile from another thread: it may have looked for the warm-up window too early.
        if (main_window_shown.load() && sh.has_window("warmup")) (void)sh.destroy_window("warmup");
    }
    sh.load_held_pages();
}

// Blocking pool: waits for the restore, then for the first frame of each wallpaper window.
void wait_for_first_frames(App app) {
    using clock = std::chrono::steady_clock;
    auto& frames = startup_waits();
    std::unique_lock lock(frames.mutex);
    auto restore_deadline = clock::now() + kRestoreWait;
    while (!restore_done.load() && !frames.ending && clock::now() < restore_deadline)
        frames.changed.wait_for(lock, std::chrono::milliseconds(50));
    std::vector<std::string> wallpapers;
    for (const auto& label : app.sh().window_labels())
        if (label.starts_with("wallpaper-")) wallpapers.push_back(label);
    auto all_shown = [&] {
        if (frames.ending) return true;
        for (const auto& label : wallpapers)
            if (!frames.labels.count(label)) return false;
        return true;
    };
    frames.changed.wait_for(lock, kFirstFrameWait, all_shown);
    if (frames.ending) return;
    lock.unlock();
    (void)app.sh().run_on_main_thread([app] { finish_hidden_startup(app); });
}

// Blocking pool: a hidden start's window waits in the tray; without a host after the grace, it
// comes up minimised, so the task bar and window list lead to it.
void wait_for_a_tray_host(App app) {
    auto& waits = startup_waits();
    std::unique_lock lock(waits.mutex);
    waits.changed.wait_for(lock, kTrayHostGrace, [&] { return waits.tray_hosted || waits.ending; });
    if (waits.ending) return;
    lock.unlock();
    (void)app.sh().run_on_main_thread([app] { on_tray_host_grace_over(app); });
}

}  // namespace

void end_startup_waits() { note_startup_wait(&StartupWaits::ending); }

bool args_contain_hidden(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == kHiddenArg) return true;
    return false;
}

int run(App app, std::vector<std::string> process_args) {
    shell::Shell& sh = app.sh();
    sh.register_single_instance([app](const std::vector<std::string>& args, const std::string& working_dir) {
        on_second_instance(app, args, working_dir);
    });
    sh.register_opener();
    sh.register_dialogs();
    sh.register_autostart({std::string(kHiddenArg)});
    sh.set_command_handler([app](const shell::Invocation& call) { return dispatch_command(app, call); });
    if (args_contain_hidden(process_args)) sh.hold_configured_pages();
    sh.set_setup_hook([app, args = std::move(process_args)](shell::Shell&) { return setup_app(app, args); });

    auto job = build_context_on_big_stack();
    if (!job) fatal("无法启动应用上下文构建线程");
    if (job->failed) {
        std::fprintf(stderr, "%s\n", "生成的应用上下文在创建过程中失败");
        std::fflush(stderr);
        return kContextFailedExitCode;
    }

    auto code = sh.run(job->context);
    if (!code) fatal(fmt::format("运行应用程序时出错: {}", code.error()));
    return *code;
}

Status setup_app(App app, const std::vector<std::string>& process_args) {
    started_hidden.store(args_contain_hidden(process_args));
    reset_startup_waits();
    normalize_autostart_entry(app);
    // Before the storage is used: a move cut short leaves a copy that nothing records.
    recover_unfinished_migration(app);
    allow_storage_root_access(app);
    if (started_hidden.load())
        app.sh().listen_any(kFirstFrameEvent, [](const std::string& payload) { note_first_frame(payload); });
    // Before anything lists or shows media: a re-encode killed halfway gets its files back in order.
    recover_interrupted_transcode(app);
    spawn_startup_restore(app);
    if (started_hidden.load()) app.sh().runtime().spawn_blocking_detached([app] { wait_for_first_frames(app); });
    app.sh().listen_any("wallpaper:debug", [](const std::string& payload) { log_wallpaper_debug(payload); });
    app.sh().listen_any(kMediaErrorEvent, [app](const std::string& payload) { report_wallpaper_media_error(app, payload); });
    if (auto tray = create_tray(app); !tray) return tray;
    announce_tray_hosting(app);
    app.sh().on_tray_hosted_changed([app](bool hosted) { on_tray_hosting_changed(app, hosted); });
    if (started_hidden.load()) {
        main_window_in_tray.store(true);
        if (!app.sh().tray_hosted())
            app.sh().runtime().spawn_blocking_detached([app] { wait_for_a_tray_host(app); });
    }
    // A logout, kill or Ctrl+C ends the program as the tray's quit does.
    app.sh().on_end_requested([app] { quit_program(app); });
    if (auto hook = install_main_window_hook(app); !hook) return hook;
    start_fullscreen_watcher(app);
    if (!started_hidden.load()) show_main_window(app);
    return {};
}

Status create_warmup_window(App app) {
    shell::Shell& sh = app.sh();
    if (sh.has_window("warmup")) return {};

    std::pair<double, double> position{0.0, 0.0};
    if (auto primary = sh.primary_monitor(); primary && primary->has_value()) {
        const shell::Monitor& m = **primary;
        // 32-bit sums as the platform computes them (wrapping), then the division in floating point.
        auto right = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.x) + m.width - 8u);
        auto bottom = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.y) + m.height - 8u);
        position = {static_cast<double>(right) / m.scale_factor, static_cast<double>(bottom) / m.scale_factor};
    }

    shell::WindowSpec spec;
    spec.label = "warmup";
    spec.page = "wallpaper.html";
    spec.title = "Morvelane Warmup";
    spec.inner_size = std::pair{64.0, 64.0};
    spec.position = position;
    spec.resizable = false;
    spec.decorations = false;
    spec.focused = false;
    spec.skip_taskbar = true;
    spec.visible = true;
    spec.browser_args = std::string(webview_browser_args);
    if (auto built = sh.build_window(spec); !built) return fail(fmt::format("创建预热窗口失败: {}", built.error()));
    (void)sh.hide_window("warmup");
    return {};
}

void show_main_window(App app) {
    shell::Shell& sh = app.sh();
    if (!sh.has_window("main")) return;
    main_window_shown.store(true);
    main_window_in_tray.store(false);
    main_window_minimised_for_tray.store(false);
    (void)sh.unminimize_window("main");
    (void)sh.show_window("main");
    (void)sh.focus_window("main");
    if (sh.has_window("warmup")) (void)sh.destroy_window("warmup");
}

void on_main_window_event(App app, shell::WindowEvent& event) {
    // The user took the window up: it is theirs now, not waiting for a tray.
    if (event.kind == shell::WindowEvent::Kind::Focused) main_window_minimised_for_tray.store(false);
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    main_window_minimised_for_tray.store(false);
    // Hidden, the window comes back through the tray. Where no tray shows the icon, it stays in
    // the task bar and window list instead, minimised.
    if (app.sh().tray_hosted()) {
        main_window_in_tray.store(true);
        (void)app.sh().hide_window("main");
    } else {
        (void)app.sh().minimize_window("main");
    }
}

void on_tray_hosting_changed(App app, bool hosted) {
    if (hosted) note_startup_wait(&StartupWaits::tray_hosted);
    if (!app.sh().has_window("main")) return;
    if (hosted) {
        // A tray that came late takes back the window a hidden start put up for want of one,
        // unless the user has taken it up meanwhile.
        if (!main_window_minimised_for_tray.exchange(false)) return;
        main_window_in_tray.store(true);
        (void)app.sh().hide_window("main");
        return;
    }
    // The panel went away while the window waited in its tray: the window comes back minimised,
    // so the task bar and window list still lead to it.
    if (!main_window_in_tray.exchange(false)) return;
    (void)app.sh().minimize_window("main");
    (void)app.sh().show_window("main");
}

void on_tray_host_grace_over(App app) {
    if (app.sh().tray_hosted() || !main_window_in_tray.load()) return;
    // Without a window manager that lists windows a minimised window is one nobody can find:
    // it would only cover the wallpaper. A second start shows it there.
    if (!app.sh().windows_listed()) return;
    log_line("[tray] 没有托盘显示图标，主窗口以最小化方式留在任务栏");
    on_tray_hosting_changed(app, false);
    main_window_minimised_for_tray.store(true);
}

Status install_main_window_hook(App app) {
    shell::Shell& sh = app.sh();
    if (!sh.has_window("main")) return {};
    (void)sh.on_window_event("main", [app](shell::WindowEvent& event) { on_main_window_event(app, event); });
    return {};
}

void on_second_instance(App app, const std::vector<std::string>& args, const std::string& /*working_dir*/) {
    if (!args_contain_hidden(args)) show_main_window(app);
}

}  // namespace ori
