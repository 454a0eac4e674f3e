#pragma once
// HeadlessShell: a complete in-memory Shell for tests, behaving like the real one.
//
//  * It owns an event-loop thread (a queue) from construction on. run_on_main_thread work and
//    window operations run there in request order; a call made on that thread runs at once;
//    on_event_loop_thread() is true only there. build_window from another thread waits for it.
//  * run(context) creates the configured windows, runs the setup hook on the loop thread and
//    returns when exit(code) is called (or right after the hook with set_run_setup_only(true)).
//    Tests that do not need run() can call set_context(). The async runtime is runtime().
//  * Windows are recorded with their spec, creation order, visible / minimised / focused state;
//    ops() is the log of everything done ("build main", "show main", "hide warmup",
//    "listen_any wallpaper:debug", "tray main-tray", "hook main", "emit_to wallpaper-0 x" ...).
//    Given a shell::NativeWindowHost (the simulated desktop) windows are registered there and
//    their handles come from it; otherwise fake handles are handed out.
//  * Events are recorded (name, target label or none for all, payload) and delivered to
//    native listen_any listeners. Pages listen with simulate_page_call(label, "event|listen", ..).
//  * Monitors, primary monitor, config / local-data folders are set by the test; the asset
//    scope comes from the context patterns (or set_asset_patterns) plus allowed folders.
//  * The shell's own page commands as the real shell answers them: read-only window queries from
//    the recorded windows and monitors, the path helpers, revealing an item in its folder.
//  * Tray, opener calls, dialogs (scripted answers; only once registered, as in the real
//    shell), autostart (through a win32::Registry).
//  * Fault injection: fail_emit / fail_build_window / fail_native_handle / fail_monitors /
//    fail_primary_monitor / fail_tray / fail_menu_item / fail_open_url / fail_open_path.
//  * Drivers: simulate_page_call, simulate_close_request, simulate_tray_menu,
//    simulate_tray_icon, simulate_second_instance; flush() waits until the loop queue is empty,
//    wait_idle() until the loop and the runtime are both idle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/asset_scope.h"
#include "platform/shell/autostart_facility.h"
#include "platform/shell/native_host.h"
#include "platform/shell/page_message.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_command_args.h"
#include "platform/win32/registry.h"

namespace ori::shell::testing {

struct RecordedWindow {
    WindowSpec spec;
    std::size_t order = 0;  // creation number, counting every window ever built
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool in_desktop_layer = false;  // as last told by the native host
    win32::Rect frame;              // outer rectangle, as built or as last told by the host
    win32::Hwnd handle = 0;
};

struct RecordedEvent {
    std::string name;
    std::optional<std::string> target;  // none: sent to all windows
    std::string payload;                // JSON text
    bool from_page = false;
    std::string source_label;  // the emitting page's label when from_page
};

struct RecordedTray {
    TraySpec spec;
};

struct DialogCall {
    std::string command;  // "dialog|open", "dialog|save", "dialog|ask", "dialog|confirm", "dialog|message"
    nlohmann::json args;
};

// The answer a page got for one call.
struct PageAnswer {
    bool answered = false;  // false: no answer within the timeout
    bool ok = false;
    std::string payload;    // JSON text when ok, the error text otherwise
    int answer_count = 0;   // how many times the responder was used (must be 1)
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class HeadlessShell : public Shell {
public:
    explicit HeadlessShell(NativeWindowHost* host = nullptr, unsigned worker_threads = 4,
                           unsigned blocking_threads = 8);
    ~HeadlessShell() override;

    // ---- Shell ----
    void register_single_instance(SecondInstanceCallback callback) override;
    void register_opener() override;
    void register_dialogs() override;
    void register_autostart(std::vector<std::string> launch_args) override;
    void set_command_handler(CommandHandler handler) override;
    void set_setup_hook(SetupHook hook) override;
    void hold_configured_pages() override;
    void load_held_pages() override;
    Result<int> run(std::shared_ptr<const AppContext> context) override;
    void exit(int code) override;
    std::shared_ptr<const AppContext> context() const override;
    bool on_event_loop_thread() const override;
    Status build_window(const WindowSpec& spec) override;
    std::vector<std::string> window_labels() const override;
    bool has_window(const std::string& label) const override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status unminimize_window(const std::string& label) override;
    Status minimize_window(const std::string& label) override;
    Status focus_window(const std::string& label) override;
    Status destroy_window(const std::string& label) override;
    Result<win32::Hwnd> native_handle(const std::string& label) override;
    Status on_window_event(const std::string& label, std::function<void(WindowEvent&)> hook) override;
    Status run_on_main_thread(std::function<void()> work) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    void on_monitors_changed(std::function<void()> callback) override;
    Result<std::filesystem::path> app_config_dir() override;
    Result<std::filesystem::path> app_local_data_dir() override;
    Status allow_asset_directory(const std::filesystem::path& dir, bool recursive) override;
    bool asset_path_allowed(const std::filesystem::path& path) const override;
    Status emit(const std::string& event, const std::string& payload_json) override;
    Status emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override;
    void listen_any(const std::string& event, EventListener listener) override;
    Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text, bool enabled,
                                                      const std::optional<std::string>& accelerator) override;
    Status create_tray(TraySpec spec) override;
    bool tray_hosted() const override;
    bool windows_listed() const override;
    void on_tray_hosted_changed(std::function<void(bool hosted)> callback) override;
    void on_end_requested(std::function<void()> callback) override;
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    Status autostart_enable() override;
    Status autostart_disable() override;
    Result<bool> autostart_is_enabled() override;
    AsyncRuntime& runtime() override;

    // ---- set-up by the test ----
    // Sets the context without run() (windows of the context are not built).
    void set_context(std::shared_ptr<const AppContext> context);
    // run() returns right after the setup hook (with the exit code if exit was asked, else 0).
    void set_run_setup_only(bool only);
    // A different list is announced to the monitor-change callbacks on the loop thread.
    void set_monitors(std::vector<Monitor> monitors);
    // Default: the first monitor of the list. Set nullopt for "no primary monitor".
    void set_primary_monitor(std::optional<Monitor> monitor);
    void set_app_config_dir(std::filesystem::path dir);
    void set_app_local_data_dir(std::filesystem::path dir);
    // Replaces the scope patterns (otherwise those of the context); $APPLOCALDATA is the local dir.
    void set_asset_patterns(std::vector<std::string> patterns);
    // Autostart goes through this registry; the value is named after the context's package name.
    void set_registry(win32::Registry* registry, std::string program_path = "/opt/oriselle/morvelane");
    // Whether the pages' documents are the program's own; when not, every call is refused.
    void set_page_is_local(bool local);
    // Answers for the dialog commands, used in order (JSON text: "null", "\"/a/b\"", "true").
    void push_dialog_answer(std::string json);

    // ---- fault injection ----
    // Emits (emit and emit_to) fail the next `times` times; with a label only emit_to that label.
    void fail_emit(int times, std::string error = "事件发送失败", std::optional<std::string> label = std::nullopt);
    void fail_build_window(const std::string& label, std::string error = "窗口创建失败");
    void fail_native_handle(const std::string& label, int times, std::string error = "窗口句柄尚不可用");
    void fail_monitors(std::optional<std::string> error);          // nullopt: stop failing
    void fail_primary_monitor(std::optional<std::string> error);   // nullopt: stop failing
    void fail_tray(std::optional<std::string> error);
    void fail_menu_item(const std::string& id, std::string error = "菜单项创建失败");
    void fail_open_url(std::optional<std::string> error);
    void fail_open_path(std::optional<std::string> error);
    void fail_autostart(std::optional<std::string> error);

    // ---- drivers ----
    PageAnswer simulate_page_call(const std::string& label, const std::string& command, const std::string& args_json,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    PageAnswer simulate_page_call(const std::string& label, const std::string& command, const nlohmann::json& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    PageAnswer simulate_page_call(const std::string& label, const std::string& command, const char* args_json,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return simulate_page_call(label, command, std::string(args_json), timeout);
    }
    // A raw message as a page's bridge sends it ({"id","cmd","args"} JSON text), decoded as the
    // real shell decodes it.
    PageAnswer simulate_page_message(const std::string& label, const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A close request from the user; returns true when the window was closed (not prevented).
    bool simulate_close_request(const std::string& label);
    // Sends any window event to the window's hooks (on the loop thread).
    void simulate_window_event(const std::string& label, WindowEvent::Kind kind);
    void simulate_tray_menu(const std::string& id);
    void simulate_tray_icon(const TrayIconEvent& event);
    void simulate_second_instance(const std::vector<std::string>& args, const std::string& working_dir);
    // The user minimises a window.
    void simulate_minimize(const std::string& label);
    // A tray host appears or goes (the tray starts hosted); callbacks run on the loop thread.
    void simulate_tray_hosted(bool hosted);
    // Whether windows_listed() answers yes (a window manager with a window list); yes at first.
    void set_windows_listed(bool listed);
    // SIGTERM or the like: the end-request callback on the loop thread (else exit(0)).
    void simulate_end_request();
    // Waits until the loop thread has run everything queued so far.
    void flush();
    // Waits until the loop queue and the async runtime are both empty.
    void wait_idle();

    // ---- inspection ----
    std::optional<RecordedWindow> window(const std::string& label) const;
    // Every window ever built, open or destroyed, in creation order.
    std::vector<RecordedWindow> all_windows() const;
    std::vector<std::string> destroyed_windows() const;
    std::vector<std::string> ops() const;
    void clear_ops();
    std::vector<RecordedEvent> events() const;
    // The events a page of `label` would get (sent to all or to its label).
    std::vector<RecordedEvent> events_for(const std::string& label) const;
    void clear_events();
    std::optional<RecordedTray> tray() const;
    // The tray menu as (id, current text); separators are ("", "").
    std::vector<std::pair<std::string, std::string>> tray_menu_texts() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::string> opened_paths() const;
    // Items shown in their folder ("opener|reveal_item_in_dir"); fail_open_path fails them too.
    std::vector<std::string> revealed_items() const;
    std::vector<DialogCall> dialog_calls() const;
    std::vector<std::string> registered_facilities() const;  // "single_instance", "opener", ...
    std::vector<std::string> autostart_args() const;
    // Every simulated page call so far, in call order, with its answer as it stands now
    // (answer_count shows a second answer that came after the first).
    std::vector<PageAnswer> page_answers() const;
    std::optional<int> exit_code() const;
    int exit_requests() const;
    bool has_command_handler() const;
    bool has_setup_hook() const;
    // Errors of work that threw on the loop thread.
    std::vector<std::string> loop_errors() const;

private:
    class Item;
    class PageResponder;
    struct Window {
        RecordedWindow record;
        std::vector<std::function<void(WindowEvent&)>> hooks;
        std::unique_ptr<NativeWindowSink> sink;
        bool open = true;
    };
    struct PageListener {
        int id;
        std::string label;
        std::string event;
        bool any;
    };

    void loop_main();
    void post(std::function<void()> work);
    // Runs on the loop thread at once when already there, else posts and waits.
    void run_on_loop_and_wait(std::function<void()> work);
    void log_op_locked(std::string op);
    Status window_op(const std::string& label, const std::string& name, std::function<void(Window&)> change,
                     bool notify_host);
    Status do_build_window(const WindowSpec& spec);
    void deliver_window_event(const std::string& label, WindowEvent& event);
    Status record_event(const std::string& event, std::optional<std::string> target, const std::string& payload,
                        bool from_page, const std::string& source_label);
    PageAnswer deliver_page_call(const std::string& label, PageCall call, std::chrono::milliseconds timeout);
    void handle_shell_command(const std::string& label, const std::string& command, const PageArgs& args,
                              const std::shared_ptr<Responder>& responder);
    void dispatch_page_call(const std::string& label, const std::string& command, const PageArgs& args,
                            const std::shared_ptr<Responder>& responder);
    Result<std::unique_ptr<AutostartFacility>> autostart_facility();
    AssetScope& scope_locked() const;

    NativeWindowHost* host_;
    AsyncRuntime runtime_;

    // loop thread
    std::thread loop_thread_;
    std::thread::id loop_id_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable drained_cv_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool loop_done_ = false;

    // state
    mutable std::mutex mutex_;
    std::condition_variable exit_cv_;
    std::shared_ptr<const AppContext> context_;
    bool run_setup_only_ = false;
    std::optional<int> exit_code_;
    int exit_requests_ = 0;
    SecondInstanceCallback second_instance_;
    CommandHandler command_handler_;
    SetupHook setup_hook_;
    std::vector<std::string> facilities_;
    std::vector<std::string> autostart_args_;
    std::vector<std::unique_ptr<Window>> windows_;  // every window ever built
    std::size_t window_counter_ = 0;
    win32::Hwnd next_fake_handle_ = 0xA0010;
    std::vector<std::string> ops_;
    std::vector<RecordedEvent> events_;
    std::multimap<std::string, EventListener> native_listeners_;
    std::vector<PageListener> page_listeners_;
    int next_listener_id_ = 1;
    std::vector<Monitor> monitors_;
    std::vector<std::function<void()>> monitor_callbacks_;
    std::optional<std::optional<Monitor>> primary_;  // unset: first of monitors_
    std::optional<std::filesystem::path> config_dir_;
    std::optional<std::filesystem::path> local_dir_;
    std::optional<std::vector<std::string>> asset_patterns_;
    std::vector<std::pair<std::filesystem::path, bool>> allowed_dirs_;
    mutable std::unique_ptr<AssetScope> scope_;
    win32::Registry* registry_ = nullptr;
    std::string program_path_;
    bool page_is_local_ = true;
    std::deque<std::string> dialog_answers_;
    std::vector<DialogCall> dialog_calls_;
    std::optional<RecordedTray> tray_;
    bool tray_hosted_ = true;
    bool windows_listed_ = true;
    std::vector<std::function<void(bool)>> tray_hosted_callbacks_;
    std::function<void()> end_requested_;
    std::vector<std::string> opened_urls_;
    std::vector<std::string> opened_paths_;
    std::vector<std::string> revealed_items_;
    std::vector<std::string> loop_errors_;
    std::vector<std::shared_ptr<PageResponder>> page_responders_;

    // faults
    int emit_failures_ = 0;
    std::string emit_error_;
    std::optional<std::string> emit_fail_label_;
    std::map<std::string, std::string> build_failures_;
    std::map<std::string, std::pair<int, std::string>> handle_failures_;
    std::optional<std::string> monitors_error_;
    std::optional<std::string> primary_error_;
    std::optional<std::string> tray_error_;
    std::map<std::string, std::string> menu_item_failures_;
    std::optional<std::string> open_url_error_;
    std::optional<std::string> open_path_error_;
    std::optional<std::string> autostart_error_;
};

}  // namespace ori::shell::testing
