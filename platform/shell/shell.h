#pragma once
// The desktop web-view application shell, as the program uses it: windows hosting pages, the
// command and event bridge, the event loop, the tray, the per-user folders, the asset scope and
// the facilities (single instance, opener, dialogs, autostart).
//
// Window operations may be requested from any thread; they are carried out on the event-loop
// thread in request order. A call made on the event-loop thread runs at once. Nothing here ever
// waits for the event-loop thread while running on it, so every call is safe from both sides.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/async_runtime.h"
#include "platform/shell/context.h"
#include "platform/win32/types.h"
#include "src/common/result.h"

namespace ori::shell {

// A window to build. Sizes and positions are logical pixels (physical / scale factor).
struct WindowSpec {
    std::string label;
    std::string page;  // an embedded page, e.g. "index.html" or "wallpaper.html"
    std::string title;
    std::optional<std::pair<double, double>> inner_size;      // width, height
    std::optional<std::pair<double, double>> min_inner_size;  // width, height
    std::optional<std::pair<double, double>> position;        // x, y of the top-left corner
    bool centered = false;
    bool decorations = true;
    bool resizable = true;
    bool visible = true;
    bool skip_taskbar = false;
    bool focused = true;
    std::string browser_args;
};

// A monitor as the shell reports it: physical pixels of the virtual screen.
struct Monitor {
    std::optional<std::string> name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// An event delivered to a window's event hook.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized, Other };
    Kind kind = Kind::Other;
    std::string label;
    // Only meaningful for CloseRequested: set by the hook to keep the window open.
    bool prevent_close = false;
};

// One call of a command by a page, with the means to answer it exactly once.
class Responder {
public:
    virtual ~Responder() = default;
    // `json` is the JSON text of the answer ("null" for no value).
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string error) = 0;
};

struct Invocation {
    std::string command;
    nlohmann::json args;       // the JSON argument object (an object; `{}` when the page sent none)
    std::string window_label;  // the calling window
    std::shared_ptr<Responder> responder;
};

// A tray menu entry. Items can be relabelled after the menu is built.
class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual Status set_text(const std::string& text) = 0;
    virtual std::string text() const = 0;
};

struct MenuEntry {
    std::shared_ptr<MenuItem> item;  // null for a separator
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = true;
    std::optional<Icon> icon;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// Called in the running instance when the program is started again.
using SecondInstanceCallback =
    std::function<void(const std::vector<std::string>& args, const std::string& working_dir)>;
using CommandHandler = std::function<bool(const Invocation&)>;
class Shell;
using SetupHook = std::function<Status(Shell&)>;
using EventListener = std::function<void(const std::string& payload_json)>;

class Shell {
public:
    virtual ~Shell() = default;

    // ---- facilities and hooks, registered before `run` ----
    virtual void register_single_instance(SecondInstanceCallback callback) = 0;
    virtual void register_opener() = 0;
    virtual void register_dialogs() = 0;
    virtual void register_autostart(std::vector<std::string> launch_args) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    // Start-up order: asked before `run`, the windows built from the context wait with loading
    // their pages (and starting their web processes) until `load_held_pages`, or until shown.
    virtual void hold_configured_pages() = 0;
    // Loads every held page; from any thread, carried out on the event-loop thread.
    virtual void load_held_pages() = 0;

    // Builds the application with `context` (creating its configured windows hidden as
    // configured), runs the setup hook, then runs the event loop until `exit` is asked for.
    // Returns the exit code; an error when building the application or the setup hook failed.
    virtual Result<int> run(std::shared_ptr<const AppContext> context) = 0;
    virtual void exit(int code) = 0;

    // The context the shell was built with (null before `run`).
    virtual std::shared_ptr<const AppContext> context() const = 0;
    virtual bool on_event_loop_thread() const = 0;

    // ---- windows ----
    // Builds a window and waits until it exists (from another thread: waits for the event loop).
    virtual Status build_window(const WindowSpec& spec) = 0;
    // Labels of the open windows, in the order of the shell's window list (creation order).
    virtual std::vector<std::string> window_labels() const = 0;
    virtual bool has_window(const std::string& label) const = 0;
    // Requested operations; carried out on the event-loop thread in request order, not awaited.
    // An error only when the window does not exist at the time of the request.
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status unminimize_window(const std::string& label) = 0;
    // Iconifies the window: it stays in the desktop's task bar and window list.
    virtual Status minimize_window(const std::string& label) = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual Status destroy_window(const std::string& label) = 0;
    // The window's native handle in the desktop model; fails while the window is not realised yet.
    virtual Result<win32::Hwnd> native_handle(const std::string& label) = 0;
    // Window-event hook; a CloseRequested event with prevent_close set keeps the window.
    virtual Status on_window_event(const std::string& label, std::function<void(WindowEvent&)> hook) = 0;

    // Posts work to the event-loop thread (runs in request order with the window operations).
    virtual Status run_on_main_thread(std::function<void()> work) = 0;

    // ---- monitors and folders ----
    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    // Called on the event-loop thread after the monitor list changed (a monitor came, went, moved
    // or changed its mode), once `available_monitors` gives the new list. From any thread; the
    // callback stays registered for the life of the shell.
    virtual void on_monitors_changed(std::function<void()> callback) = 0;
    // Per-user roaming folder joined with the identifier (settings.json lives here).
    virtual Result<std::filesystem::path> app_config_dir() = 0;
    // Per-user local folder joined with the identifier (the default storage root).
    virtual Result<std::filesystem::path> app_local_data_dir() = 0;

    // ---- asset protocol scope ----
    // Adds a folder (recursively: everything below it) to the scope; additions last for the process.
    virtual Status allow_asset_directory(const std::filesystem::path& dir, bool recursive) = 0;
    // Whether a canonical path lies inside the scope.
    virtual bool asset_path_allowed(const std::filesystem::path& path) const = 0;

    // ---- events ----
    // Sends an event with a JSON payload to every window, and to native listeners.
    virtual Status emit(const std::string& event, const std::string& payload_json) = 0;
    // Sends an event to the windows with this label only.
    virtual Status emit_to(const std::string& label, const std::string& event,
                           const std::string& payload_json) = 0;
    // A native listener for events from any source (pages and native side).
    virtual void listen_any(const std::string& event, EventListener listener) = 0;

    // ---- tray ----
    virtual Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text,
                                                              bool enabled,
                                                              const std::optional<std::string>& accelerator) = 0;
    virtual Status create_tray(TraySpec spec) = 0;
    // Whether a tray host (a StatusNotifierWatcher or a system tray) shows the icon now.
    virtual bool tray_hosted() const = 0;
    // Whether a window manager lists the windows (for a task bar or window list), so that a
    // minimised window can be found again. Event-loop thread.
    virtual bool windows_listed() const = 0;
    // Called on the event-loop thread whenever that changes (a panel starts or ends).
    virtual void on_tray_hosted_changed(std::function<void(bool hosted)> callback) = 0;

    // ---- end of the session ----
    // Called on the event-loop thread when the process is asked to end (SIGTERM, SIGINT, SIGHUP).
    // Without a callback such a request exits with code 0.
    virtual void on_end_requested(std::function<void()> callback) = 0;

    // ---- facilities used by native code ----
    virtual Status open_url(const std::string& url) = 0;
    virtual Status open_path(const std::string& path) = 0;
    virtual Status autostart_enable() = 0;
    virtual Status autostart_disable() = 0;
    virtual Result<bool> autostart_is_enabled() = 0;

    // ---- the async runtime: tasks and a blocking pool ----
    virtual AsyncRuntime& runtime() = 0;

    // ---- the per-application state store (values keyed by type) ----
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::any> state_;
};

}  // namespace ori::shell
