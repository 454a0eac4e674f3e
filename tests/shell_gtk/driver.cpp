// A small program that runs the real GTK shell with test pages and checks, from both sides, the
// bridge, the page scheme and its security policy, the asset scheme (images and video), events,
// window building from a worker thread and the desktop model's placement of a window in the
// wallpaper layer, the shell's own commands, and the bridge's boundaries (navigation, foreign
// documents, malformed calls). Exits 0 when every check passed. Needs a display (run under
// xvfb-run).
//
// The caller gives private XDG folders, with a handler for tel: links that writes the link it
// was given to the --opened file, and one for folders that writes the folder it was given to the
// --revealed file. Arguments: [--video FILE] [--opened FILE] [--revealed FILE] [--hold]
//
// With --late-answers ROUNDS, only the page of late answers runs: calls answered long after they
// were made, across quiet spells, then the same answer text once more.
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/shell/asset_scope.h"
#include "platform/shell/gtk/gst/fd_channel.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/win32/simulated/desktop.h"
#include "platform/win32/simulated/memory_registry.h"
#include "src/common/log.h"
#include "tests/shell_gtk/checks.h"
#include "tests/shell_gtk/foreign_page.h"

#ifndef SHELL_GTK_PAGES_DIR
#error "SHELL_GTK_PAGES_DIR must name the test pages"
#endif

using namespace ori;
using ori::driver::Checks;
namespace fs = std::filesystem;

namespace {

// One file served to the pages under the page scheme: the URL path it answers, its MIME type, its
// file name under SHELL_GTK_PAGES_DIR, and its Brotli bytes once make_context has filled them.
struct Page {
    std::string path;
    std::string mime;
    std::string file;
    std::string compressed;
};

// The list is a function-local static, so the compressed strings that the context's asset entries
// point into last for the whole program, past the end of shell.run.
std::vector<Page>& pages() {
    static std::vector<Page> list{
        {"/index.html", "text/html", "index.html", {}},
        {"/wall.html", "text/html", "wall.html", {}},
        {"/assets/app.js", "text/javascript", "app.js", {}},
        {"/assets/wall.js", "text/javascript", "wall.js", {}},
        {"/assets/bridge.js", "text/javascript", "bridge.js", {}},
        {"/late.html", "text/html", "late.html", {}},
        {"/assets/late.js", "text/javascript", "late.js", {}},
    };
    return list;
}

// Reads a whole file as bytes; a file that is absent or cannot be opened gives an empty string,
// which the opened_url and revealed_folder pollers take to mean "not written yet".
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The buffer starts at Brotli's worst-case size plus some slack; size goes in as that capacity and
// comes back as the bytes written, and the string is cut to it.
std::string brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Builds the app description for one run: a single visible main window of 480x320 on the given
// page, the page policy, the asset scope, one capability, and the compressed pages as assets.
std::shared_ptr<shell::AppContext> make_context(const std::string& page) {
    auto context = std::make_shared<shell::AppContext>();
    context->product_name = "ShellTest";
    context->version = "9.9.9";
    context->identifier = "com.oriselle.shelltest";
    shell::ConfiguredWindow main;
    main.label = "main";
    main.page = page;
    main.title = "Shell Test";
    main.width = 480;
    main.height = 320;
    main.centered = true;
    main.visible = true;
    main.browser_args = "--autoplay-policy=no-user-gesture-required --disable-features=CalculateNativeWinOcclusion";
    context->windows.push_back(main);
    // With no script-src, scripts fall back to default-src 'self' without 'unsafe-inline', so
    // inline script is refused (the "inline-blocked" check); images and media may also come from
    // the asset: scheme.
    context->content_security_policy =
        "default-src 'self'; img-src 'self' asset:; media-src 'self' asset:; style-src 'self' 'unsafe-inline'";
    // Only files below the wallpapers folder of the app's local data are in scope; the driver puts
    // one image inside it and one outside it to test both sides.
    context->asset_scope = {"$APPLOCALDATA/wallpapers/**/*"};
    shell::Capability capability;
    // Matches both "main" and the worker-built "wallpaper-0", so both get the permissions below.
    capability.window_patterns = {"main", "wallpaper-*"};
    capability.permissions = {{"core:default",
                               {"core:app|version", "core:event|listen", "core:event|unlisten", "core:event|emit",
                                "core:event|emit_to", "core:app|identifier", "core:window|is_visible",
                                "core:window|inner_size", "core:window|title", "core:window|scale_factor",
                                "core:window|get_all_windows", "core:window|current_monitor", "core:path|join",
                                "core:path|resolve_directory", "core:menu|new", "opener:opener|reveal_item_in_dir",
                                "dialog:dialog|ask", "dialog:dialog|open",
                                "dialog:dialog|confirm", "dialog:dialog|save", "opener:opener|open_url",
                                "autostart:autostart|enable", "autostart:autostart|disable",
                                "autostart:autostart|is_enabled"}}};
    context->capabilities.push_back(capability);
    // Each call recompresses into the shared static list and replaces the strings that earlier
    // entries point into, so make_context is called once per run.
    for (auto& page : pages()) {
        page.compressed = brotli(read_file(fs::path(SHELL_GTK_PAGES_DIR) / page.file));
        // The entry gets a pointer into page.compressed and its length.
        context->assets.push_back({page.path, page.mime, reinterpret_cast<const std::uint8_t*>(page.compressed.data()),
                                   page.compressed.size()});
    }
    return context;
}

// A 16x16 PNG, so the asset scheme has a real image to serve.
void write_png(const fs::path& path) {
    // 16x16 RGB with alpha at 8 bits per channel.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, 0xff8800ff);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// The page of late answers: "hold" keeps its call's responder, "answer_held" answers it with the
// payload given, "same" answers at once with the payload given.
int run_late_answers(shell::GtkShell& shell, const std::shared_ptr<shell::AppContext>& context) {
    // The late-answer mode uses its own checks and its own single expected check, and it does not
    // register the dialog, opener or autostart plugins.
    Checks checks;
    const std::set<std::string> expected{"late-answers"};
    std::mutex held_mutex;
    // One slot for a held responder. A second "hold" before "answer_held" replaces the first, and
    // nothing in this function answers the replaced one.
    std::shared_ptr<shell::Responder> held;
    shell.set_setup_hook([&](shell::Shell&) -> Status {
        // Polls every 100 ms for up to 2400 rounds (four minutes), then ends the run with 0 if
        // every expected check reported and none failed, otherwise 1.
        shell.runtime().spawn([&] {
            for (int i = 0; i < 2400 && !checks.has_all(expected); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            shell.exit(checks.all_passed(expected) ? 0 : 1);
        });
        return {};
    });
    shell.set_command_handler([&](const shell::Invocation& call) {
        // The "payload" argument is written back out as a JSON string, so abc becomes "abc"
        // (quotes included), and a missing payload becomes "".
        const std::string payload = nlohmann::json(call.args.value("payload", "")).dump();
        if (call.command == "report") {
            checks.record(call.args.value("name", ""), call.args.value("ok", false), call.args.value("detail", ""));
            call.responder->resolve("null");
        } else if (call.command == "hold") {
            std::lock_guard lock(held_mutex);
            // The call is not resolved here; the page's promise stays pending until a later
            // "answer_held".
            held = call.responder;
        } else if (call.command == "answer_held") {
            std::shared_ptr<shell::Responder> late;
            {
                std::lock_guard lock(held_mutex);
                // Taken out under the lock and answered outside it, which leaves the slot empty,
                // so a second "answer_held" finds nothing to answer and only resolves its own
                // call.
                late.swap(held);
            }
            if (late) late->resolve(payload);
            // The held call is resolved before this call's own answer, so the page sees the late
            // answer first.
            call.responder->resolve("null");
        } else if (call.command == "same") {
            call.responder->resolve(payload);
        } else {
            // Returning false tells the shell this handler did not take the command.
            return false;
        }
        return true;
    });
    // Blocks until the watcher calls shell.exit.
    auto code = shell.run(context);
    if (!code) {
        log_line(fmt::format("[driver] run failed: {}", code.error()));
        // Exit codes: 0 all passed, 1 checks failed or missing, 2 no monitors, 3 the shell could
        // not run.
        return 3;
    }
    log_line(fmt::format("[driver] exit {}", *code));
    return *code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string video, opened, revealed;
    bool hold = false;
    int late_rounds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // atoi gives 0 for a non-number and max lifts it to 1, so "--late-answers x" still picks
        // late mode with one round.
        if (arg == "--late-answers" && i + 1 < argc) late_rounds = std::max(1, std::atoi(argv[++i]));
        // Each value flag takes the next argument and skips it; a flag given last, with no value
        // after it, is ignored.
        if (arg == "--video" && i + 1 < argc) video = argv[++i];
        if (arg == "--opened" && i + 1 < argc) opened = argv[++i];
        if (arg == "--revealed" && i + 1 < argc) revealed = argv[++i];
        if (arg == "--hold") hold = true;
    }
    // The monitor layout seeds the simulated desktop, and its first monitor is the size the
    // wallpaper window must take.
    auto monitors = shell::GtkShell::probe_monitors();
    if (!monitors) {
        log_line(fmt::format("[driver] {}", monitors.error()));
        return 2;
    }
    auto desktop = win32::sim::SimulatedDesktop::with_explorer_desktop(*monitors);
    win32::sim::MemoryRegistry registry;
    shell::GtkShell shell(registry, desktop.get(), "/usr/bin/shelltest");
    // Late mode loads late.html with the round count in the query, e.g. late.html?rounds=3;
    // otherwise index.html.
    auto context = make_context(late_rounds ? fmt::format("late.html?rounds={}", late_rounds) : "index.html");
    // Late mode returns before any files are written below the local data folder.
    if (late_rounds) return run_late_answers(shell, context);

    // inside.png sits under wallpapers/ and outside.png directly in the local data folder, one on
    // each side of the wallpapers pattern.
    fs::path local = shell::GtkShell::local_data_dir_for(context->identifier);
    fs::create_directories(local / "wallpapers");
    fs::path inside = local / "wallpapers" / "inside.png";
    fs::path outside = local / "outside.png";
    write_png(inside);
    write_png(outside);
    fs::path video_in_scope;
    // The clip is copied under wallpapers/ so the asset scope admits it; overwrite_existing lets a
    // rerun over the same folders succeed.
    if (!video.empty()) {
        video_in_scope = local / "wallpapers" / "clip.mp4";
        fs::copy_file(video, video_in_scope, fs::copy_options::overwrite_existing);
    }

    shell.register_dialogs();
    shell.register_opener();
    // Autostart is set up with the argument list {"--hidden"}; the "registry_value" command below
    // reads back the in-memory registry that the shell was built with.
    shell.register_autostart({"--hidden"});
    Checks checks;
    // The run passes only when each of these names has reported and no recorded check failed; a
    // name that never reports is logged as missing.
    std::set<std::string> expected{"label", "version", "inline-blocked", "refused", "unknown", "event",
                                   "image-inside", "image-outside", "image-missing", "from-page", "worker-build",
                                   "wall-label", "layer-placement", "handle", "tray", "tray-relabel", "dialog-ask", "dialog-open",
                                   "autostart", "destroy", "nav-stays", "surrogate", "answer-order", "event-order",
                                   "from-page-order", "identifier", "window-queries", "dialog-confirm", "dialog-save",
                                   "opener", "opener-refused", "foreign-blind", "foreign-refused",
                                   "deep-refused", "read-only-queries", "path-helpers", "not-offered"};
    // The reveal and video checks are expected only when their inputs were given on the command
    // line.
    if (!revealed.empty()) expected.insert("reveal");
    if (!video.empty()) expected.insert("video");
    // Connections to the video channel that never send anything, held while the video plays.
    std::vector<int> idle_connections;

    // The payload must match this text exactly.
    shell.listen_any("test:from-page", [&](const std::string& payload) {
        checks.record("from-page", payload == R"({"hello":"world"})", payload);
    });
    // The exact text keeps z before a, so it only matches if member order survives the trip from
    // the page.
    shell.listen_any("test:from-page-order", [&](const std::string& payload) {
        checks.record("from-page-order", payload == R"({"z":1,"a":{"y":2,"b":3}})", payload);
    });

    // The wallpaper window: built from a worker, put into the layer through the desktop model.
    auto wallpaper_flow = [&] {
        shell::WindowSpec spec;
        spec.label = "wallpaper-0";
        spec.page = "wall.html";
        spec.title = "wall";
        spec.visible = false;
        spec.decorations = false;
        spec.resizable = false;
        spec.skip_taskbar = true;
        spec.inner_size = std::pair{320.0, 200.0};
        // Called on a runtime worker (spawned from "page_done"), so this also checks building a
        // window off the GTK thread.
        auto built = shell.build_window(spec);
        checks.record("worker-build", built.has_value() && shell.has_window("wallpaper-0"),
                      built ? "built" : built.error());
        auto hwnd = shell.native_handle("wallpaper-0");
        checks.record("handle", hwnd.has_value() && *hwnd != 0, hwnd ? fmt::format("{:#x}", *hwnd) : hwnd.error());
        // With no native handle there is nothing to place, so placement and destroy never report
        // and the run fails on them as missing.
        if (!hwnd) return;
        auto& api = *desktop;
        win32::Hwnd progman = api.find_window(std::u16string(u"Progman"), std::nullopt);
        api.send_message_timeout(progman, 0x052C, 0, 0, 2, 1000, nullptr);
        win32::Hwnd host = 0, layer = 0;
        // Walks the top-level WorkerW windows in order. host is a WorkerW holding
        // SHELLDLL_DefView, and layer is the first WorkerW without one that comes after a host:
        // with W1(DefView) then W2, host=W1 and layer=W2.
        for (win32::Hwnd w = api.find_window_ex(0, 0, std::u16string(u"WorkerW"), std::nullopt); w;
             w = api.find_window_ex(0, w, std::u16string(u"WorkerW"), std::nullopt)) {
            if (api.find_window_ex(w, 0, std::u16string(u"SHELLDLL_DefView"), std::nullopt)) host = w;
            else if (host && !layer) layer = w;
        }
        // Without a layer the flow stops before destroying, so "destroy" also goes missing.
        if (!layer) {
            checks.record("layer-placement", false, "no wallpaper layer in the model");
            return;
        }
        // Parents the wallpaper window into the layer and moves it to cover the first monitor in
        // the model.
        api.set_parent(*hwnd, layer);
        const auto& m = monitors->front();
        api.set_window_pos(*hwnd, 0, m.x, m.y, static_cast<int>(m.width), static_cast<int>(m.height), 0x0060);
        // The check below reads GTK's own view of the window, so the driver waits half a second
        // before asking.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // GTK calls run on the main thread; m is captured by copy, and checks lives in main for
        // the whole run.
        shell.run_on_main_thread([&, m] {
            GList* toplevels = gtk_window_list_toplevels();
            bool found = false;
            for (GList* l = toplevels; l; l = l->next) {
                GtkWindow* win = GTK_WINDOW(l->data);
                // The window is found by the title set in spec, "wall".
                if (std::string_view(gtk_window_get_title(win) ? gtk_window_get_title(win) : "") != "wall") continue;
                found = true;
                int x = 0, y = 0, w = 0, h = 0;
                gtk_window_get_position(win, &x, &y);
                gtk_window_get_size(win, &w, &h);
                // Placement passes only if the window is visible, sits at the monitor's origin
                // with the monitor's size, has the desktop type hint, and has no decorations.
                bool ok = gtk_widget_get_visible(GTK_WIDGET(win)) && x == m.x && y == m.y &&
                          w == static_cast<int>(m.width) && h == static_cast<int>(m.height) &&
                          gtk_window_get_type_hint(win) == GDK_WINDOW_TYPE_HINT_DESKTOP &&
                          !gtk_window_get_decorated(win);
                checks.record("layer-placement", ok, fmt::format("pos=({},{}) size={}x{}", x, y, w, h));
            }
            g_list_free(toplevels);
            // Reports a failure if no window titled "wall" was among the toplevels.
            if (!found) checks.record("layer-placement", false, "window not found");
        });
        // Destroying from a worker: the window leaves the list and the desktop model.
        for (int i = 0; i < 200 && !checks.has_all({"wall-label", "layer-placement"}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Waits up to 20 s (200 x 100 ms) for the wall page's label and the placement check before
        // destroying, so the window is not torn down under them.
        auto destroyed = shell.destroy_window("wallpaper-0");
        bool gone = false;
        // Polls for up to 2 s (100 x 20 ms) until both the shell's list and the desktop model have
        // dropped the window.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !shell.has_window("wallpaper-0") && desktop->window_for_label("wallpaper-0") == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Passes only if destroy returned success, the window left both lists, and no native
        // handle remains for the label.
        checks.record("destroy", destroyed.has_value() && gone && !shell.native_handle("wallpaper-0"),
                      destroyed ? (gone ? "gone" : "still there") : destroyed.error());
    };

    // Ends the run once every check has reported (or after four minutes: a loaded machine runs
    // the web process many times slower).
    shell.set_setup_hook([&](shell::Shell&) -> Status {
        // The tray must build even without a session bus or a status-notifier host.
        auto show = shell.create_menu_item("show", "显示", true, std::nullopt);
        auto quit = shell.create_menu_item("quit", "退出", true, std::nullopt);
        // Failing the setup hook ends the run, and main then returns 3.
        if (!show || !quit) return ori::fail("menu items");
        shell::TraySpec tray;
        tray.id = "test-tray";
        tray.tooltip = "ShellTest";
        tray.menu = {{*show}, {nullptr}, {*quit}};
        // A 2x2 icon takes 2*2*4 = 16 bytes, here all 0xff.
        tray.icon = shell::Icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
        tray.on_menu_event = [&](const std::string& id) { log_line("[driver] menu " + id); };
        auto created = shell.create_tray(std::move(tray));
        checks.record("tray", created.has_value(), created ? "built" : created.error());
        auto relabel = (*show)->set_text("再显示");
        checks.record("tray-relabel", relabel.has_value() && (*show)->text() == "再显示", (*show)->text());
        // With --hold no watcher is started, so the run goes on until the shell is closed by other
        // means.
        if (hold) return {};
        // The same watcher as in late mode: up to 2400 rounds of 100 ms, then exit 0 or 1.
        shell.runtime().spawn([&] {
            for (int i = 0; i < 2400 && !checks.has_all(expected); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            shell.exit(checks.all_passed(expected) ? 0 : 1);
        });
        return {};
    });

    shell.set_command_handler([&](const shell::Invocation& call) {
        if (call.command == "report") {
            checks.record(call.args.value("name", ""), call.args.value("ok", false), call.args.value("detail", ""));
            call.responder->resolve("null");
        } else if (call.command == "echo") {
            // Answers with the arguments serialized back to JSON.
            call.responder->resolve(call.args.dump());
        } else if (call.command == "ordered") {
            // Written the way the program's serializers write: members not in sorted order.
            call.responder->resolve(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
        } else if (call.command == "emit_ordered") {
            auto sent = shell.emit_to("main", "test:ordered", R"({"z":1,"a":2})");
            if (sent) call.responder->resolve("null");
            else call.responder->reject(sent.error());
        } else if (call.command == "hold_asset_connections") {
            // The socket path comes from the environment. Eight connections are opened and kept,
            // and their results are stored even when negative, so the count is 8 whenever the
            // variable is set and 0 otherwise.
            const char* socket = std::getenv(shell::fdchan::kSocketEnv);
            for (int i = 0; socket && i < 8; ++i) idle_connections.push_back(shell::fdchan::connect_unix(socket));
            call.responder->resolve(std::to_string(idle_connections.size()));
        } else if (call.command == "save_target") {
            // A path inside the wallpapers folder, for the page to hand to the save-dialog poke.
            call.responder->resolve(nlohmann::json((local / "wallpapers" / "saved.png").string()).dump());
        } else if (call.command == "opened_url") {
            // What the tel: handler was started with; it runs as a process of its own.
            shell.runtime().spawn([&shell, opened, responder = call.responder] {
                std::string text;
                for (int i = 0; i < 300 && text.empty(); ++i) {
                    text = read_file(opened);
                    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                responder->resolve(nlohmann::json(text).dump());
            });
        } else if (call.command == "revealed_folder") {
            // What the folder handler was started with, should the page have asked for one.
            shell.runtime().spawn([&shell, revealed, responder = call.responder] {
                std::string text;
                for (int i = 0; i < 300 && text.empty() && !revealed.empty(); ++i) {
                    text = read_file(revealed);
                    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                responder->resolve(nlohmann::json(text).dump());
            });
        } else if (call.command == "local_dir") {
            call.responder->resolve(nlohmann::json(local.string()).dump());
        } else if (call.command == "emit_ping") {
            auto sent = shell.emit_to("main", "test:ping", R"({"n":7})");
            if (sent) call.responder->resolve("null");
            else call.responder->reject(sent.error());
        } else if (call.command == "asset_urls") {
            // "missing" lies inside the scope but is never written, for the image-missing check;
            // "video" is "" when no --video was given.
            nlohmann::json urls = {{"inside", shell::path_to_asset_url(inside)},
                                   {"outside", shell::path_to_asset_url(outside)},
                                   {"missing", shell::path_to_asset_url(local / "wallpapers" / "missing.png")},
                                   {"video", video.empty() ? "" : shell::path_to_asset_url(video_in_scope)}};
            call.responder->resolve(urls.dump());
        } else if (call.command == "poke_dialogs") {
            // Answers the next dialog of one kind as a user would: "yes" or "ok" on a message
            // box, or the given file in an "open" or "save" chooser. Only that kind, so a poke
            // still running for an earlier dialog cannot answer the next one.
            std::string kind = call.args.value("kind", "yes");
            std::string file = call.args.value("file", "");
            // The page's call is answered before the poke starts, so the page can go on to open
            // the dialog.
            call.responder->resolve("null");
            // The file chooser loads its folder lazily and ignores an answer without a selection,
            // so choose the file once (choosing again would start the load over) and keep
            // answering until the dialog has gone.
            shell.runtime().spawn([&shell, kind, file] {
                bool seen = false;
                // Up to 600 rounds of about 300 ms each, so the poke gives up after about three
                // minutes.
                for (int attempt = 0; attempt < 600; ++attempt) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // Shared with the main-thread task, which may run after this round's sleep has
                    // started; the worker reads it after the 200 ms wait.
                    auto present = std::make_shared<std::atomic<bool>>(false);
                    shell.run_on_main_thread([kind, file, present] {
                        // Answering may destroy windows further down the list: hold them.
                        GList* toplevels = gtk_window_list_toplevels();
                        g_list_foreach(toplevels, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
                        for (GList* l = toplevels; l; l = l->next) {
                            if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                            if (GTK_IS_MESSAGE_DIALOG(l->data) && (kind == "yes" || kind == "ok")) {
                                int response = kind == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_YES;
                                // A message box without a button for this response is passed over,
                                // so "ok" does not answer a yes/no box.
                                if (!gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), response)) continue;
                                *present = true;
                                gtk_dialog_response(GTK_DIALOG(l->data), response);
                            } else if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && (kind == "open" || kind == "save")) {
                                auto* chooser = GTK_FILE_CHOOSER(l->data);
                                bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
                                if (save != (kind == "save")) continue;
                                *present = true;
                                // The chooser is tagged the first time, so the file is set only
                                // once while the accept response is repeated each round.
                                if (!g_object_get_data(G_OBJECT(chooser), "driver-chosen")) {
                                    g_object_set_data(G_OBJECT(chooser), "driver-chosen", GINT_TO_POINTER(1));
                                    if (save) {
                                        gtk_file_chooser_set_current_folder(chooser,
                                                                            fs::path(file).parent_path().c_str());
                                        gtk_file_chooser_set_current_name(chooser, fs::path(file).filename().c_str());
                                    } else {
                                        gtk_file_chooser_select_filename(chooser, file.c_str());
                                    }
                                }
                                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                            }
                        }
                        g_list_free_full(toplevels, g_object_unref);
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    // Once a matching dialog has been seen, the first round that finds none ends
                    // the poke; a dialog that never appears keeps it polling until the rounds run
                    // out.
                    if (*present) seen = true;
                    else if (seen) return;
                }
            });
        } else if (call.command == "inside_path") {
            call.responder->resolve(nlohmann::json(inside.string()).dump());
        } else if (call.command == "registry_value") {
            std::u16string name = u"ShellTest";
            win32::Dword size = 0;
            // Only the size is asked for (no data buffer); status 0 means the Run value named
            // ShellTest exists, and the answer is the JSON true or false.
            auto status = registry.reg_get_value(win32::HKEY_CURRENT_USER, win32::kRunSubKey, name,
                                                 win32::RRF_RT_REG_SZ, nullptr, nullptr, &size);
            call.responder->resolve(status == 0 ? "true" : "false");
        } else if (call.command == "page_done") {
            // The page's call is answered first, then the wallpaper flow and the foreign-document
            // check run one after the other on a worker.
            call.responder->resolve("null");
            shell.runtime().spawn([&] {
                wallpaper_flow();
                driver::check_foreign_document(shell, checks);
            });
        } else if (call.command == "wall_done") {
            call.responder->resolve("null");
        } else {
            return false;
        }
        return true;
    });

    auto code = shell.run(context);
    if (!code) {
        log_line(fmt::format("[driver] run failed: {}", code.error()));
        return 3;
    }
    // The idle video-channel connections are closed only after the run has returned; failed,
    // negative entries are skipped.
    for (int fd : idle_connections)
        if (fd >= 0) ::close(fd);
    log_line(fmt::format("[driver] exit {}", *code));
    return *code;
}
