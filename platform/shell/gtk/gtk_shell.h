#pragma once
// The shell on GTK 3 and WebKitGTK 4.1: windows hosting the embedded pages on the "oriselle"
// scheme, the script-message bridge, the "asset" scheme (images here, video through our
// GStreamer element), the tray (StatusNotifierItem), single instance over a Unix socket, the
// file dialogs, the opener and the autostart facility.
//
// The GTK main loop is the event-loop thread: the thread that calls `run`. `run` opens the
// toolkit start gate (src/common/start_gate.h) once GTK, the web context, the configured windows
// and the start-up hook are set up, just before the loop runs.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/native_host.h"
#include "platform/shell/shell.h"
#include "platform/win32/registry.h"

namespace ori::shell {

struct GtkShellState;

class GtkShell final : public Shell {
public:
    // `desktop` may be null (then native handles are never available). `program_path` is what
    // the autostart entry starts.
    GtkShell(win32::Registry& registry, NativeWindowHost* desktop, std::string program_path);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // The per-user folders for an identifier, as the shell resolves them (also before `run`).
    static std::filesystem::path roaming_dir_for(const std::string& identifier);
    static std::filesystem::path local_data_dir_for(const std::string& identifier);
    // The per-user private runtime folder (mode 0700) holding the shell's sockets.
    static Result<std::filesystem::path> runtime_dir_for(const std::string& identifier);
    // The monitors as GDK reports them, before `run` (initialises GTK on the calling thread,
    // which must be the thread that later calls `run`). Used to seed the desktop model.
    static Result<std::vector<Monitor>> probe_monitors();
    // The page scheme and the URL of an embedded page ("oriselle://localhost/index.html").
    static constexpr const char* kPageScheme = "oriselle";
    static std::string page_url(const std::string& page);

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

private:
    std::unique_ptr<GtkShellState> s_;
};

}  // namespace ori::shell
