// The in-memory shell for tests. One mutex guards the recorded state; callbacks (hooks,
// listeners, handlers, the native host) are always called without it held.
#include "platform/shell/testing/headless_shell.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "platform/shell/page_message.h"
#include "platform/shell/page_paths.h"
#include "platform/shell/permissions.h"
#include "platform/shell/window_queries.h"

namespace ori::shell::testing {

namespace {
// Decorated windows report this border around their inner area. The four values follow the order
// used when the frame is built: left 8, top 31, right 8, bottom 8.
constexpr win32::Rect kFrameInset{8, 31, 8, 8};
}  // namespace

// ---- helper classes ----

class HeadlessShell::Item : public MenuItem {
public:
    // A menu item that only records its text. The id is fixed at construction, so only the text
    // needs its own mutex, and set_text always succeeds.
    Item(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
    const std::string& id() const override { return id_; }
    Status set_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        text_ = text;
        return {};
    }
    std::string text() const override {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::string id_;
    mutable std::mutex mutex_;
    std::string text_;
};

// Captures the answer to one simulated page call. The first resolve or reject is kept. Later
// answers only raise answer_count, so a test can detect a command that answered twice. Every
// answer wakes the waiters.
class HeadlessShell::PageResponder : public Responder {
public:
    void resolve(std::string json) override { answer(true, std::move(json)); }
    void reject(std::string error) override { answer(false, std::move(error)); }

    PageAnswer snapshot() {
        std::lock_guard lock(mutex_);
        return result_;
    }
    // Returns whatever has been recorded once the timeout passes. An unanswered call therefore
    // comes back with answered false and does not block the test indefinitely.
    PageAnswer wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return result_.answered; });
        return result_;
    }

private:
    void answer(bool ok, std::string payload) {
        std::lock_guard lock(mutex_);
        ++result_.answer_count;
        if (!result_.answered) {
            result_.answered = true;
            result_.ok = ok;
            result_.payload = std::move(payload);
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    PageAnswer result_;
};

namespace {
// Lets the native host push a window's on-screen frame, visibility and desktop-layer state back
// into the window's record. It holds references to the shell's mutex and to a record owned by the
// same Window that owns this sink, so it lives exactly as long as that record.
class RecordSink : public NativeWindowSink {
public:
    RecordSink(std::mutex& mutex, RecordedWindow& record) : mutex_(mutex), record_(record) {}
    void apply_native_state(const win32::Rect& screen_rect, bool visible, bool in_desktop_layer) override {
        std::lock_guard lock(mutex_);
        record_.frame = screen_rect;
        record_.visible = visible;
        record_.in_desktop_layer = in_desktop_layer;
    }

private:
    std::mutex& mutex_;
    RecordedWindow& record_;
};
}  // namespace

// ---- construction and the loop thread ----

HeadlessShell::HeadlessShell(NativeWindowHost* host, unsigned worker_threads, unsigned blocking_threads)
    : host_(host), runtime_(worker_threads, blocking_threads) {
    // The loop thread starts in the constructor, so posting and the run_on_loop_and_wait helpers
    // work before run is called.
    loop_thread_ = std::thread([this] { loop_main(); });
    loop_id_ = loop_thread_.get_id();
}

HeadlessShell::~HeadlessShell() {
    // Tasks may still post to the loop, so the runtime goes first.
    runtime_.shutdown();
    {
        std::lock_guard lock(queue_mutex_);
        // Setting stop_ does not throw queued work away: loop_main finishes everything already
        // queued before it exits.
        stop_ = true;
    }
    queue_cv_.notify_all();
    if (loop_thread_.joinable()) loop_thread_.join();
}

void HeadlessShell::loop_main() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(queue_mutex_);
            // Wakes for new work or for a stop request. Because the loop only leaves once the
            // queue is empty, work queued before the destructor ran is still executed.
            queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {  // stopping and drained
                // After loop_done_ is set, post runs work directly on the caller's thread, so work
                // posted during destruction (for example by tasks) is not silently dropped.
                loop_done_ = true;
                drained_cv_.notify_all();
                break;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
            // busy_ stays true while the popped item runs, so flush cannot return in the gap
            // between popping an item and finishing it.
            busy_ = true;
        }
        // An exception escaping posted work is recorded in loop_errors_ (under mutex_, not
        // queue_mutex_) and the loop continues, so one failing item does not stop later ones.
        try {
            work();
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            loop_errors_.push_back(e.what());
        } catch (...) {
            std::lock_guard lock(mutex_);
            loop_errors_.push_back("unknown exception");
        }
        {
            std::lock_guard lock(queue_mutex_);
            busy_ = false;
            // Waiters in flush are woken only when nothing is queued. They re-check both the empty
            // queue and busy_ before returning.
            if (queue_.empty()) drained_cv_.notify_all();
        }
    }
}

void HeadlessShell::post(std::function<void()> work) {
    {
        std::lock_guard lock(queue_mutex_);
        // Work is queued until the loop has ended. After that, the fall-through below runs it
        // synchronously on the caller.
        if (!loop_done_) {
            queue_.push_back(std::move(work));
            queue_cv_.notify_one();
            return;
        }
    }
    work();  // the loop has ended (the shell is being destroyed)
}

void HeadlessShell::run_on_loop_and_wait(std::function<void()> work) {
    // On the loop thread the work runs inline, because waiting on a future that only this same
    // thread could fulfil would never finish.
    if (on_event_loop_thread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([work = std::move(work), done]() mutable {
        try {
            work();
            done->set_value();
        } catch (...) {
            // The exception travels through the promise and is rethrown by future.get in the
            // caller, so it never reaches loop_errors_.
            done->set_exception(std::current_exception());
        }
    });
    future.get();
}

void HeadlessShell::flush() {
    // The loop thread cannot wait for its own queue to drain, so flush returns at once there and
    // queued work stays pending.
    if (on_event_loop_thread()) return;
    std::unique_lock lock(queue_mutex_);
    drained_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void HeadlessShell::wait_idle() {
    // Loop work can start runtime tasks, and those tasks can post back to the loop, so flushes and
    // runtime waits alternate for a fixed six rounds before a final flush picks up the last posts.
    for (int round = 0; round < 6; ++round) {
        flush();
        runtime_.wait_idle();
    }
    flush();
}

bool HeadlessShell::on_event_loop_thread() const { return std::this_thread::get_id() == loop_id_; }

// The caller must already hold mutex_. ops_ is the ordered log that tests read through ops().
void HeadlessShell::log_op_locked(std::string op) { ops_.push_back(std::move(op)); }

// ---- facilities and hooks ----

void HeadlessShell::register_single_instance(SecondInstanceCallback callback) {
    std::lock_guard lock(mutex_);
    second_instance_ = std::move(callback);
    // facilities_ keeps every registration in call order. handle_shell_command later searches it
    // for "dialogs" and "opener" to decide whether those command families are available.
    facilities_.push_back("single_instance");
}
void HeadlessShell::register_opener() {
    std::lock_guard lock(mutex_);
    facilities_.push_back("opener");
}
void HeadlessShell::register_dialogs() {
    std::lock_guard lock(mutex_);
    facilities_.push_back("dialogs");
}
void HeadlessShell::register_autostart(std::vector<std::string> launch_args) {
    std::lock_guard lock(mutex_);
    autostart_args_ = std::move(launch_args);
    facilities_.push_back("autostart");
}
void HeadlessShell::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(mutex_);
    command_handler_ = std::move(handler);
    facilities_.push_back("command_handler");
}
void HeadlessShell::set_setup_hook(SetupHook hook) {
    std::lock_guard lock(mutex_);
    setup_hook_ = std::move(hook);
    facilities_.push_back("setup_hook");
}

void HeadlessShell::hold_configured_pages() {
    std::lock_guard lock(mutex_);
    // This is only recorded: run builds the configured windows the same way whether or not this
    // was called.
    facilities_.push_back("hold_configured_pages");
}
void HeadlessShell::load_held_pages() {
    std::lock_guard lock(mutex_);
    // Pages are not modelled here, so loading the held pages only adds an entry to the op log.
    ops_.push_back("load_held_pages");
}

Result<int> HeadlessShell::run(std::shared_ptr<const AppContext> context) {
    {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
        // Dropping the scope makes the next asset query rebuild it from the new context's patterns
        // and replay the folders allowed earlier.
        scope_.reset();
        ops_.push_back("run");
    }
    Status outcome;
    // Window building and the setup hook run on the loop thread, as they would in a real shell,
    // while run's caller waits for them to finish.
    run_on_loop_and_wait([&] {
        std::shared_ptr<const AppContext> ctx;
        SetupHook hook;
        {
            std::lock_guard lock(mutex_);
            ctx = context_;
            hook = setup_hook_;
        }
        if (ctx) {
            for (const auto& configured : ctx->windows) {
                WindowSpec spec;
                spec.label = configured.label;
                spec.page = configured.page;
                spec.title = configured.title;
                // Configured windows always get an inner size and never a position. Without
                // centered they are placed at 0,0.
                spec.inner_size = std::pair{configured.width, configured.height};
                spec.min_inner_size = configured.min_size;
                spec.centered = configured.centered;
                spec.decorations = configured.decorations;
                spec.resizable = configured.resizable;
                spec.visible = configured.visible;
                spec.skip_taskbar = configured.skip_taskbar;
                spec.focused = configured.focus;
                spec.browser_args = configured.browser_args;
                // The first window that fails to build ends this step: later configured windows
                // and the setup hook are skipped, and run returns that error.
                if (auto built = do_build_window(spec); !built) {
                    outcome = fail(built.error());
                    return;
                }
            }
        }
        if (hook) {
            {
                std::lock_guard lock(mutex_);
                ops_.push_back("setup");
            }
            // The hook receives this shell, so it can build windows, register listeners or call
            // exit. Its failure becomes run's error.
            outcome = hook(*this);
        }
    });
    if (!outcome) return fail(outcome.error());
    std::unique_lock lock(mutex_);
    // With run_setup_only set, run returns right after setup: 0, or the code of an exit already
    // requested during setup.
    if (run_setup_only_) return exit_code_.value_or(0);
    // Otherwise run blocks on exit_cv_ until some thread calls exit.
    exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
}

void HeadlessShell::exit(int code) {
    std::lock_guard lock(mutex_);
    ++exit_requests_;
    ops_.push_back(fmt::format("exit {}", code));
    // The first exit code wins. Later calls are still counted in exit_requests_ and written to the
    // op log.
    if (!exit_code_) exit_code_ = code;
    exit_cv_.notify_all();
}

std::shared_ptr<const AppContext> HeadlessShell::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

// ---- windows ----

Status HeadlessShell::build_window(const WindowSpec& spec) {
    Status outcome;
    // The build runs on the loop thread and the caller waits for its Status. On the loop thread
    // itself it runs inline.
    run_on_loop_and_wait([&] { outcome = do_build_window(spec); });
    return outcome;
}

Status HeadlessShell::do_build_window(const WindowSpec& spec) {
    auto window = std::make_unique<Window>();
    double scale = 1.0;
    std::optional<Monitor> primary;
    {
        std::lock_guard lock(mutex_);
        // Injected build failures are checked before the duplicate-label check. Closed windows are
        // skipped, so a label can be built again once its window has been destroyed.
        if (auto it = build_failures_.find(spec.label); it != build_failures_.end()) return fail(it->second);
        for (const auto& w : windows_)
            if (w->open && w->record.spec.label == spec.label)
                return fail(fmt::format("窗口标签已存在: {}", spec.label));
        // The scale comes from the explicitly set primary monitor, else from the first listed
        // monitor, else it stays 1.
        if (primary_)
            primary = *primary_;
        else if (!monitors_.empty())
            primary = monitors_.front();
        if (primary) scale = primary->scale_factor;
    }
    window->record.spec = spec;
    window->record.visible = spec.visible;
    window->record.focused = spec.visible && spec.focused;
    auto [lw, lh] = spec.inner_size.value_or(std::pair{800.0, 600.0});
    // Logical sizes are multiplied by the scale and truncated. The default 800x600 at scale 1.5
    // gives 1200x900 physical pixels.
    auto w = static_cast<std::int32_t>(lw * scale), h = static_cast<std::int32_t>(lh * scale);
    std::int32_t x = 0, y = 0;
    if (spec.position) {
        x = static_cast<std::int32_t>(spec.position->first * scale);
        y = static_cast<std::int32_t>(spec.position->second * scale);
    } else if (spec.centered && primary) {
        // Centering uses the primary monitor's physical rectangle. A 1920x1080 monitor at 0,0 with
        // a 1200x900 window gives x = 360 and y = 90.
        x = primary->x + (static_cast<std::int32_t>(primary->width) - w) / 2;
        y = primary->y + (static_cast<std::int32_t>(primary->height) - h) / 2;
    }
    win32::Rect inset = spec.decorations ? kFrameInset : win32::Rect{};
    // The frame is the outer rectangle. For the centered example above with decorations, it runs
    // from 352,59 to 1568,998.
    window->record.frame = {x - inset.left, y - inset.top, x + w + inset.right, y + h + inset.bottom};

    Window* raw = window.get();
    if (host_) {
        window->sink = std::make_unique<RecordSink>(mutex_, raw->record);
        win32::Rect frame;
        {
            std::lock_guard lock(mutex_);
            frame = raw->record.frame;
        }
        // The lock is not held during this call, because the host may call the sink straight away
        // and the sink takes mutex_ itself.
        win32::Hwnd handle = host_->register_window(spec.label, frame, inset, spec.visible, raw->sink.get());
        std::lock_guard lock(mutex_);
        raw->record.handle = handle;
    }
    std::lock_guard lock(mutex_);
    if (!host_) {
        // Without a host, each window gets a distinct fake handle, stepping by 0x10 from
        // next_fake_handle_.
        raw->record.handle = next_fake_handle_;
        next_fake_handle_ += 0x10;
    }
    // order rises for every built window, destroyed ones included, so it reflects creation order
    // across the shell's whole life.
    raw->record.order = ++window_counter_;
    // A window built focused clears focus on every other record, keeping at most one window
    // focused.
    if (raw->record.focused)
        for (auto& other : windows_) other->record.focused = false;
    windows_.push_back(std::move(window));
    log_op_locked(fmt::format("build {}", spec.label));
    return {};
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : windows_)
        if (w->open) labels.push_back(w->record.spec.label);
    return labels;
}

bool HeadlessShell::has_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const auto& w) { return w->open && w->record.spec.label == label; });
}

Status HeadlessShell::window_op(const std::string& label, const std::string& name, std::function<void(Window&)> change,
                                bool notify_host) {
    // Existence is checked at request time only to produce the error. The queued work checks
    // again, because a destroy requested earlier may run first, in which case the change is
    // silently skipped.
    if (!has_window(label)) return fail(fmt::format("窗口不存在: {}", label));
    auto work = [this, label, name, change = std::move(change), notify_host] {
        win32::Hwnd handle = 0;
        win32::Rect frame;
        bool visible = false;
        {
            std::lock_guard lock(mutex_);
            Window* target = nullptr;
            for (auto& w : windows_)
                if (w->open && w->record.spec.label == label) target = w.get();
            if (!target) return;  // destroyed after the request
            change(*target);
            log_op_locked(fmt::format("{} {}", name, label));
            handle = target->record.handle;
            frame = target->record.frame;
            visible = target->record.visible;
        }
        // The host is told only by operations that pass notify_host (show and hide), and only
        // after mutex_ is released, since the host may call back into the record's sink.
        if (host_ && notify_host) host_->update_window(handle, frame, visible);
    };
    // On the loop thread the operation runs immediately, ahead of anything still queued. From
    // other threads it joins the queue in request order.
    if (on_event_loop_thread())
        work();
    else
        post(std::move(work));
    return {};
}

Status HeadlessShell::show_window(const std::string& label) {
    return window_op(label, "show", [](Window& w) { w.record.visible = true; }, true);
}

Status HeadlessShell::hide_window(const std::string& label) {
    return window_op(
        label, "hide",
        [](Window& w) {
            w.record.visible = false;
            w.record.focused = false;
        },
        true);
}

Status HeadlessShell::unminimize_window(const std::string& label) {
    return window_op(label, "unminimize", [](Window& w) { w.record.minimized = false; }, false);
}

Status HeadlessShell::minimize_window(const std::string& label) {
    return window_op(
        label, "minimize",
        [](Window& w) {
            w.record.minimized = true;
            w.record.focused = false;
        },
        false);
}

Status HeadlessShell::focus_window(const std::string& label) {
    return window_op(
        label, "focus",
        [this](Window& w) {
            // Focus is exclusive: every record, closed windows included, is cleared before this
            // one is marked focused.
            for (auto& other : windows_) other->record.focused = false;
            w.record.focused = true;
        },
        false);
}

void HeadlessShell::simulate_minimize(const std::string& label) {
    (void)window_op(
        label, "minimize",
        [](Window& w) {
            w.record.minimized = true;
            w.record.focused = false;
        },
        false);
    // Applies the same change as minimize_window, then waits for it to take effect so the test can
    // inspect the record. A missing window is ignored.
    flush();
}

Status HeadlessShell::destroy_window(const std::string& label) {
    if (!has_window(label)) return fail(fmt::format("窗口不存在: {}", label));
    auto work = [this, label] {
        std::vector<std::function<void(WindowEvent&)>> hooks;
        win32::Hwnd handle = 0;
        {
            std::lock_guard lock(mutex_);
            Window* target = nullptr;
            for (auto& w : windows_)
                if (w->open && w->record.spec.label == label) target = w.get();
            if (!target) return;
            // The window stays in windows_ with open set to false, so all_windows and
            // destroyed_windows still report it and its label becomes free for a new build.
            target->open = false;
            target->record.visible = false;
            target->record.focused = false;
            hooks = target->hooks;
            handle = target->record.handle;
            log_op_locked(fmt::format("destroy {}", label));
        }
        // The host and the hooks are called outside mutex_. Hooks receive a Destroyed event, and
        // prevent_close has no effect on it.
        if (host_) host_->unregister_window(handle);
        WindowEvent event{WindowEvent::Kind::Destroyed, label, false};
        for (auto& hook : hooks) hook(event);
    };
    if (on_event_loop_thread())
        work();
    else
        post(std::move(work));
    return {};
}

Result<win32::Hwnd> HeadlessShell::native_handle(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Injected handle failures are used up one per call. After fail_native_handle(label, 2, e),
    // the next two calls fail with e and the third returns the real handle.
    if (auto it = handle_failures_.find(label); it != handle_failures_.end() && it->second.first > 0) {
        --it->second.first;
        return fail(it->second.second);
    }
    for (const auto& w : windows_)
        if (w->open && w->record.spec.label == label) return w->record.handle;
    return fail(fmt::format("窗口不存在: {}", label));
}

Status HeadlessShell::on_window_event(const std::string& label, std::function<void(WindowEvent&)> hook) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
        if (w->open && w->record.spec.label == label) {
            // Hooks belong to the open window with that label. A later window built under the same
            // label starts with no hooks.
            w->hooks.push_back(std::move(hook));
            log_op_locked(fmt::format("hook {}", label));
            return {};
        }
    return fail(fmt::format("窗口不存在: {}", label));
}

void HeadlessShell::deliver_window_event(const std::string& label, WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> hooks;
    {
        std::lock_guard lock(mutex_);
        for (auto& w : windows_)
            if (w->open && w->record.spec.label == label) hooks = w->hooks;
    }
    for (auto& hook : hooks) hook(event);
}

bool HeadlessShell::simulate_close_request(const std::string& label) {
    bool closed = false;
    run_on_loop_and_wait([&] {
        // has_window is called on the loop thread, so a destroy already queued ahead of this work
        // has been applied by now.
        if (!has_window(label)) return;
        {
            std::lock_guard lock(mutex_);
            log_op_locked(fmt::format("close_request {}", label));
        }
        WindowEvent event{WindowEvent::Kind::CloseRequested, label, false};
        deliver_window_event(label, event);
        // When no hook set prevent_close, destroy_window runs inline here because this is the loop
        // thread. The flush below then lets work posted by the hooks settle before the result is
        // returned.
        if (!event.prevent_close) {
            (void)destroy_window(label);
            closed = true;
        }
    });
    flush();
    return closed;
}

void HeadlessShell::simulate_window_event(const std::string& label, WindowEvent::Kind kind) {
    run_on_loop_and_wait([&] {
        WindowEvent event{kind, label, false};
        // Any event kind can be delivered, with prevent_close starting false. The result of
        // prevent_close is not acted on here.
        deliver_window_event(label, event);
    });
}

Status HeadlessShell::run_on_main_thread(std::function<void()> work) {
    // This is always queued, even on the loop thread. Window operations, by contrast, run inline
    // when called there.
    post(std::move(work));
    return {};
}

// ---- monitors and folders ----

Result<std::vector<Monitor>> HeadlessShell::available_monitors() {
    std::lock_guard lock(mutex_);
    // An injected error replaces the monitor list until fail_monitors is called with no error.
    if (monitors_error_) return fail(*monitors_error_);
    return monitors_;
}

void HeadlessShell::on_monitors_changed(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    monitor_callbacks_.push_back(std::move(callback));
}

Result<std::optional<Monitor>> HeadlessShell::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (primary_error_) return fail(*primary_error_);
    if (primary_) return *primary_;
    // With no primary set and no monitors, the answer is an empty optional, not an error.
    if (monitors_.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitors_.front()};
}

Result<std::filesystem::path> HeadlessShell::app_config_dir() {
    std::lock_guard lock(mutex_);
    // An app config folder must be set by the test first; until then this fails.
    if (!config_dir_) return fail("无法获取应用配置目录");
    return *config_dir_;
}

Result<std::filesystem::path> HeadlessShell::app_local_data_dir() {
    std::lock_guard lock(mutex_);
    if (!local_dir_) return fail("无法获取应用本地数据目录");
    return *local_dir_;
}

// ---- asset scope ----

AssetScope& HeadlessShell::scope_locked() const {
    // The scope is built on first use. Patterns come from the test's set_asset_patterns, else from
    // the context, and the local data folder is the scope's base. The caller holds mutex_, and
    // scope_ is mutable so const queries can build it.
    if (!scope_) {
        std::vector<std::string> patterns;
        if (asset_patterns_)
            patterns = *asset_patterns_;
        else if (context_)
            patterns = context_->asset_scope;
        scope_ = std::make_unique<AssetScope>(patterns, local_dir_.value_or(std::filesystem::path()));
        // Folders allowed earlier are replayed, so a reset caused by a new context, patterns or
        // local folder keeps the additions, which last for the process.
        for (const auto& [dir, recursive] : allowed_dirs_) (void)scope_->allow_directory(dir, recursive);
    }
    return *scope_;
}

Status HeadlessShell::allow_asset_directory(const std::filesystem::path& dir, bool recursive) {
    std::lock_guard lock(mutex_);
    auto outcome = scope_locked().allow_directory(dir, recursive);
    // A folder the scope refuses is not remembered, so it is not replayed after a later reset.
    if (!outcome) return outcome;
    allowed_dirs_.emplace_back(dir, recursive);
    log_op_locked(fmt::format("allow_asset_directory {}", dir.string()));
    return {};
}

bool HeadlessShell::asset_path_allowed(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return scope_locked().allows(path);
}

// ---- events ----

Status HeadlessShell::record_event(const std::string& event, std::optional<std::string> target,
                                   const std::string& payload, bool from_page, const std::string& source_label) {
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(mutex_);
        // Injected emit failures apply only to native emits, never to page emits. With a label
        // set, only emit_to that label fails. Each failure uses up one count.
        if (!from_page && emit_failures_ > 0 && (!emit_fail_label_ || (target && *target == *emit_fail_label_))) {
            --emit_failures_;
            return fail(emit_error_);
        }
        events_.push_back(RecordedEvent{event, target, payload, from_page, source_label});
        log_op_locked(target ? fmt::format("emit_to {} {}", *target, event) : fmt::format("emit {}", event));
        auto [first, last] = native_listeners_.equal_range(event);
        // Native listeners registered for this exact event name are collected here and called
        // after the lock is released, in the multimap's order for that name.
        for (auto it = first; it != last; ++it) listeners.push_back(it->second);
    }
    for (auto& listener : listeners) listener(payload);
    return {};
}

Status HeadlessShell::emit(const std::string& event, const std::string& payload_json) {
    return record_event(event, std::nullopt, payload_json, false, "");
}

Status HeadlessShell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
    return record_event(event, label, payload_json, false, "");
}

void HeadlessShell::listen_any(const std::string& event, EventListener listener) {
    std::lock_guard lock(mutex_);
    // Several listeners may share one event name. All of them are kept and called, and none can be
    // removed.
    native_listeners_.emplace(event, std::move(listener));
    log_op_locked(fmt::format("listen_any {}", event));
}

// ---- tray ----

Result<std::shared_ptr<MenuItem>> HeadlessShell::create_menu_item(const std::string& id, const std::string& text,
                                                                  bool enabled,
                                                                  const std::optional<std::string>& accelerator) {
    std::lock_guard lock(mutex_);
    // An injected failure for an id fails every creation with that id. The enabled flag and
    // accelerator are only written to the op log.
    if (auto it = menu_item_failures_.find(id); it != menu_item_failures_.end()) return fail(it->second);
    log_op_locked(fmt::format("menu_item {}{}{}", id, enabled ? "" : " disabled",
                              accelerator ? " accel=" + *accelerator : std::string()));
    return std::shared_ptr<MenuItem>(std::make_shared<Item>(id, text));
}

Status HeadlessShell::create_tray(TraySpec spec) {
    std::lock_guard lock(mutex_);
    if (tray_error_) return fail(*tray_error_);
    // Only one tray exists per shell. A second create_tray fails, naming the first tray's id.
    if (tray_) return fail(fmt::format("托盘图标已存在: {}", tray_->spec.id));
    log_op_locked(fmt::format("tray {}", spec.id));
    tray_ = RecordedTray{std::move(spec)};
    return {};
}

bool HeadlessShell::tray_hosted() const {
    std::lock_guard lock(mutex_);
    return tray_hosted_;
}

bool HeadlessShell::windows_listed() const {
    std::lock_guard lock(mutex_);
    return windows_listed_;
}

void HeadlessShell::set_windows_listed(bool listed) {
    std::lock_guard lock(mutex_);
    windows_listed_ = listed;
}

void HeadlessShell::on_tray_hosted_changed(std::function<void(bool)> callback) {
    std::lock_guard lock(mutex_);
    tray_hosted_callbacks_.push_back(std::move(callback));
}

void HeadlessShell::on_end_requested(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    end_requested_ = std::move(callback);
}

void HeadlessShell::simulate_tray_hosted(bool hosted) {
    run_on_loop_and_wait([&] {
        std::vector<std::function<void(bool)>> callbacks;
        {
            std::lock_guard lock(mutex_);
            // Callbacks run only when the hosted state actually changes, and they run on the loop
            // thread as the interface requires.
            if (tray_hosted_ == hosted) return;
            tray_hosted_ = hosted;
            callbacks = tray_hosted_callbacks_;
        }
        for (const auto& callback : callbacks) callback(hosted);
    });
}

void HeadlessShell::simulate_end_request() {
    run_on_loop_and_wait([&] {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            callback = end_requested_;
        }
        // Without an end-request callback, the shell exits with code 0, which is the interface's
        // documented default.
        if (callback) callback();
        else exit(0);
    });
}

void HeadlessShell::simulate_tray_menu(const std::string& id) {
    run_on_loop_and_wait([&] {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex_);
            // Without a tray or a menu handler, the simulated click is dropped.
            if (tray_) handler = tray_->spec.on_menu_event;
        }
        if (handler) handler(id);
    });
}

void HeadlessShell::simulate_tray_icon(const TrayIconEvent& event) {
    run_on_loop_and_wait([&] {
        std::function<void(const TrayIconEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (tray_) handler = tray_->spec.on_icon_event;
        }
        if (handler) handler(event);
    });
}

void HeadlessShell::simulate_second_instance(const std::vector<std::string>& args, const std::string& working_dir) {
    run_on_loop_and_wait([&] {
        SecondInstanceCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = second_instance_;
        }
        // The callback runs on the loop thread. Without a single-instance registration the
        // simulated launch does nothing.
        if (callback) callback(args, working_dir);
    });
}

// ---- opener and autostart ----

Status HeadlessShell::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    // An injected error refuses every URL and records nothing, until the error is cleared.
    if (open_url_error_) return fail(*open_url_error_);
    opened_urls_.push_back(url);
    log_op_locked(fmt::format("open_url {}", url));
    return {};
}

Status HeadlessShell::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (open_path_error_) return fail(*open_path_error_);
    opened_paths_.push_back(path);
    log_op_locked(fmt::format("open_path {}", path));
    return {};
}

Result<std::unique_ptr<AutostartFacility>> HeadlessShell::autostart_facility() {
    std::lock_guard lock(mutex_);
    if (autostart_error_) return fail(*autostart_error_);
    if (!registry_) return fail("自启动功能不可用");
    std::string name = "Oriselle";
    // A new facility is made for each call over the injected registry. The entry name is the
    // package name, else the product name, else the fixed default when no context is set.
    if (context_) name = !context_->package.name.empty() ? context_->package.name : context_->product_name;
    return std::make_unique<AutostartFacility>(*registry_, name, program_path_, autostart_args_);
}

Status HeadlessShell::autostart_enable() {
    auto facility = autostart_facility();
    if (!facility) return fail(facility.error());
    return (*facility)->enable();
}

Status HeadlessShell::autostart_disable() {
    auto facility = autostart_facility();
    if (!facility) return fail(facility.error());
    return (*facility)->disable();
}

Result<bool> HeadlessShell::autostart_is_enabled() {
    auto facility = autostart_facility();
    if (!facility) return fail(facility.error());
    return (*facility)->is_enabled();
}

AsyncRuntime& HeadlessShell::runtime() { return runtime_; }

// ---- page calls ----

PageAnswer HeadlessShell::simulate_page_call(const std::string& label, const std::string& command,
                                             const std::string& args_json, std::chrono::milliseconds timeout) {
    PageArgs args = PageArgs::object();
    // Empty text means no arguments. Text that is not JSON is rejected here without ever reaching
    // the loop, and a JSON null becomes an empty object.
    if (!args_json.empty()) {
        try {
            args = PageArgs::parse(args_json);
        } catch (const std::exception& e) {
            PageAnswer bad;
            bad.answered = true;
            bad.payload = fmt::format("参数不是有效的 JSON: {}", e.what());
            return bad;
        }
    }
    if (args.is_null()) args = PageArgs::object();
    PageCall call;
    call.command = command;
    call.args = std::move(args);
    return deliver_page_call(label, std::move(call), timeout);
}

PageAnswer HeadlessShell::simulate_page_call(const std::string& label, const std::string& command,
                                             const nlohmann::json& args, std::chrono::milliseconds timeout) {
    // A null json value is sent as "{}". Any other value is dumped to text and parsed again as
    // ordered JSON.
    return simulate_page_call(label, command, args.is_null() ? std::string("{}") : args.dump(), timeout);
}

PageAnswer HeadlessShell::simulate_page_message(const std::string& label, const std::string& text,
                                                std::chrono::milliseconds timeout) {
    // decode_page_message builds the call from the page's raw message text. A message that fails
    // to decode carries an error that the loop turns into a rejection.
    return deliver_page_call(label, decode_page_message(text), timeout);
}

PageAnswer HeadlessShell::deliver_page_call(const std::string& label, PageCall call, std::chrono::milliseconds timeout) {
    auto responder = std::make_shared<PageResponder>();
    {
        std::lock_guard lock(mutex_);
        // Every responder is kept, so page_answers also reports calls whose wait timed out and
        // calls answered more than once.
        page_responders_.push_back(responder);
    }
    post([this, label, call = std::move(call), responder] {
        if (call.error) return responder->reject(*call.error);
        dispatch_page_call(label, call.command, call.args, responder);
    });
    // The call itself runs on the loop thread, while the test thread waits here for at most the
    // timeout.
    return responder->wait(timeout);
}

void HeadlessShell::dispatch_page_call(const std::string& label, const std::string& command, const PageArgs& args,
                                       const std::shared_ptr<Responder>& responder) {
    bool local = true;
    {
        std::lock_guard lock(mutex_);
        log_op_locked(fmt::format("call {} {}", label, command));
        local = page_is_local_;
    }
    // As in the real shell: a document from anywhere else calls nothing at all.
    if (!local) return responder->reject(fmt::format("页面不是程序自己的页面，拒绝调用 {}", command));
    // Names containing '|' are the shell's own commands. Any other name goes to the application's
    // handler, which returns false when it does not take the command.
    if (command.find('|') != std::string::npos) {
        handle_shell_command(label, command, args, responder);
        return;
    }
    CommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = command_handler_;
    }
    // The handler receives the arguments converted from ordered JSON into plain JSON, together
    // with the calling window's label.
    Invocation invocation{command, to_json(args), label, responder};
    if (handler && handler(invocation)) return;
    responder->reject(fmt::format("命令 {} 不存在", command));
}

void HeadlessShell::handle_shell_command(const std::string& label, const std::string& command, const PageArgs& args,
                                         const std::shared_ptr<Responder>& responder) {
    std::shared_ptr<const AppContext> ctx;
    bool dialogs = false, opener = false;
    {
        std::lock_guard lock(mutex_);
        ctx = context_;
        dialogs = std::find(facilities_.begin(), facilities_.end(), "dialogs") != facilities_.end();
        opener = std::find(facilities_.begin(), facilities_.end(), "opener") != facilities_.end();
    }
    // Shell commands need a context and a grant for this window label. The page counts as local
    // here, because non-local pages were already refused.
    if (!ctx || !shell_command_allowed(*ctx, label, command, true))
        return responder->reject(not_allowed_error(command, label));
    auto missing = [&](const char* key) {
        responder->reject(fmt::format("命令 {} 的参数 {} 无效", command, key));
    };
    auto answer_status = [&](const Status& status) {
        if (status)
            responder->resolve("null");
        else
            responder->reject(status.error());
    };
    // Text answers are JSON strings, so a product name is answered quoted and escaped.
    auto text_json = [](const std::string& text) { return PageArgs(text).dump(); };

    if (command == "app|version") {
        responder->resolve(text_json(ctx->version));
    } else if (command == "app|name") {
        responder->resolve(text_json(ctx->product_name));
    } else if (command == "app|identifier") {
        responder->resolve(text_json(ctx->identifier));
    } else if (command == "event|listen") {
        auto event = text_arg(args, "event");
        if (!event) return missing("event");
        // A missing or non-text target means "window". Only the exact text "any" widens the
        // listener.
        bool any = text_arg(args, "target").value_or("window") == "any";
        int id;
        {
            std::lock_guard lock(mutex_);
            // Listener ids count up from next_listener_id_ and are never reused. The id itself is
            // the JSON answer.
            id = next_listener_id_++;
            page_listeners_.push_back(PageListener{id, label, *event, any});
            log_op_locked(fmt::format("page_listen {} {}", label, *event));
        }
        responder->resolve(std::to_string(id));
    } else if (command == "event|unlisten") {
        auto id_it = args.find("id");
        if (id_it == args.end() || !id_it->is_number_integer()) return missing("id");
        int id = id_it->get<int>();
        {
            std::lock_guard lock(mutex_);
            // Only a listener with that id that belongs to the calling window is removed. An
            // unknown id still resolves to null.
            std::erase_if(page_listeners_, [&](const PageListener& l) { return l.id == id && l.label == label; });
        }
        responder->resolve("null");
    } else if (command == "event|emit" || command == "event|emit_to") {
        auto event = text_arg(args, "event");
        if (!event) return missing("event");
        std::optional<std::string> target;
        if (command == "event|emit_to") {
            target = text_arg(args, "target");
            if (!target) return missing("target");
        }
        // Passed on as the page wrote it, members in their order.
        std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
        // A page emit is recorded with the caller's label and is never subject to injected emit
        // failures.
        answer_status(record_event(*event, target, payload, true, label));
    } else if (dialogs && command.starts_with("dialog|")) {
        static const char* const kDialogs[] = {"dialog|open", "dialog|save", "dialog|ask", "dialog|confirm",
                                               "dialog|message"};
        if (std::find(std::begin(kDialogs), std::end(kDialogs), command) == std::end(kDialogs))
            return responder->reject(not_allowed_error(command, label));
        bool yes_no = command == "dialog|ask" || command == "dialog|confirm";
        // Without a queued answer, ask and confirm resolve false and the other dialogs null.
        // Queued answers are used in push order, one per dialog call of any kind.
        std::string answer = yes_no ? "false" : "null";
        {
            std::lock_guard lock(mutex_);
            dialog_calls_.push_back(DialogCall{command, to_json(args)});
            if (!dialog_answers_.empty()) {
                answer = dialog_answers_.front();
                dialog_answers_.pop_front();
            }
        }
        responder->resolve(answer);
    } else if (opener && command == "opener|open_url") {
        auto url = opener_url_arg(args);
        if (!url) return responder->reject(url.error());
        answer_status(open_url(*url));
    } else if (opener && command == "opener|reveal_item_in_dir") {
        // reveal_path_arg uses lstat on the real file system, so a test path must exist. The
        // injected open-path failure applies here as well.
        auto path = reveal_path_arg(args);
        if (!path) return responder->reject(path.error());
        std::lock_guard lock(mutex_);
        if (open_path_error_) return responder->reject(*open_path_error_);
        revealed_items_.push_back(*path);
        log_op_locked(fmt::format("reveal {}", *path));
        responder->resolve("null");
    } else if (is_window_query(command)) {
        std::string target = target_window_arg(args, label);
        std::optional<RecordedWindow> w = window(target);
        // target_window_arg takes the label argument or the caller's label. A destroyed or unknown
        // window is refused.
        if (!w) return responder->reject(fmt::format("窗口 {} 不存在", target));
        ScreenFacts screen;
        screen.windows = window_labels();
        {
            std::lock_guard lock(mutex_);
            screen.monitors = monitors_;
            screen.primary = primary_ ? *primary_
                                      : (monitors_.empty() ? std::nullopt : std::optional<Monitor>(monitors_.front()));
        }
        // Windows moved into the desktop layer report no border even when decorated, so their
        // inner and outer rectangles coincide.
        win32::Rect inset = w->spec.decorations && !w->in_desktop_layer ? kFrameInset : win32::Rect{};
        WindowFacts facts;
        facts.title = w->spec.title;
        facts.outer_x = w->frame.left;
        facts.outer_y = w->frame.top;
        facts.outer_width = w->frame.right - w->frame.left;
        facts.outer_height = w->frame.bottom - w->frame.top;
        facts.inner_x = w->frame.left + inset.left;
        facts.inner_y = w->frame.top + inset.top;
        // Inner geometry is the frame minus the border. The frame 352,59 to 1568,998 gives an
        // inner area at 360,90 of 1200x900.
        facts.inner_width = facts.outer_width - inset.left - inset.right;
        facts.inner_height = facts.outer_height - inset.top - inset.bottom;
        facts.monitor =
            monitor_of_rect(screen.monitors, facts.outer_x, facts.outer_y, facts.outer_width, facts.outer_height);
        facts.scale_factor = facts.monitor ? facts.monitor->scale_factor : 1.0;
        facts.minimized = w->minimized;
        facts.focused = w->focused;
        facts.decorated = w->spec.decorations;
        facts.resizable = facts.maximizable = w->spec.resizable;
        facts.visible = w->visible;
        auto answer = answer_window_query(command, args, facts, screen);
        if (answer) responder->resolve(*answer);
        else responder->reject(answer.error());
    } else if (is_path_command(command)) {
        // Base folders are derived by standard_base_folder from the identifier and the app
        // folders. A folder that fails to resolve is passed on as absent.
        auto answer = answer_path_command(command, args, [this, ctx](const std::string& name) {
            auto roaming = app_config_dir();
            auto local = app_local_data_dir();
            auto known = [](const Result<std::filesystem::path>& dir) {
                return dir ? std::optional(*dir) : std::nullopt;
            };
            return standard_base_folder(name, ctx->identifier, known(roaming), known(local));
        });
        if (answer) responder->resolve(*answer);
        else responder->reject(answer.error());
    } else if (command == "autostart|enable") {
        answer_status(autostart_enable());
    } else if (command == "autostart|disable") {
        answer_status(autostart_disable());
    } else if (command == "autostart|is_enabled") {
        auto enabled = autostart_is_enabled();
        if (enabled)
            responder->resolve(*enabled ? "true" : "false");
        else
            responder->reject(enabled.error());
    } else if (is_unoffered_command(command)) {
        responder->reject(unoffered_error(command));
    } else {
        responder->reject(not_allowed_error(command, label));
    }
}

// ---- test set-up ----

void HeadlessShell::set_context(std::shared_ptr<const AppContext> context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
    // A new context can change the default asset patterns, so the scope is rebuilt on its next
    // use.
    scope_.reset();
}
void HeadlessShell::set_run_setup_only(bool only) {
    std::lock_guard lock(mutex_);
    run_setup_only_ = only;
}
void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Setting an equal list does nothing. A real change queues a single loop item that runs
        // every registered callback, and it reads the new list set just above.
        if (monitors_ == monitors) return;
        monitors_ = std::move(monitors);
        callbacks = monitor_callbacks_;
    }
    if (!callbacks.empty())
        post([callbacks] {
            for (const auto& callback : callbacks) callback();
        });
}
void HeadlessShell::set_primary_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(monitor);
}
void HeadlessShell::set_app_config_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    config_dir_ = std::move(dir);
}
void HeadlessShell::set_app_local_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    local_dir_ = std::move(dir);
    // The local data folder is the asset scope's base, so setting it rebuilds the scope on next
    // use.
    scope_.reset();
}
void HeadlessShell::set_asset_patterns(std::vector<std::string> patterns) {
    std::lock_guard lock(mutex_);
    asset_patterns_ = std::move(patterns);
    scope_.reset();
}
void HeadlessShell::set_registry(win32::Registry* registry, std::string program_path) {
    std::lock_guard lock(mutex_);
    registry_ = registry;
    program_path_ = std::move(program_path);
}
void HeadlessShell::set_page_is_local(bool local) {
    std::lock_guard lock(mutex_);
    page_is_local_ = local;
}
void HeadlessShell::push_dialog_answer(std::string json) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(json));
}

// ---- faults ----

void HeadlessShell::fail_emit(int times, std::string error, std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    // times is the number of native emits still to fail. A later call replaces the whole setting,
    // including the label.
    emit_failures_ = times;
    emit_error_ = std::move(error);
    emit_fail_label_ = std::move(label);
}
void HeadlessShell::fail_build_window(const std::string& label, std::string error) {
    std::lock_guard lock(mutex_);
    build_failures_[label] = std::move(error);
}
void HeadlessShell::fail_native_handle(const std::string& label, int times, std::string error) {
    std::lock_guard lock(mutex_);
    // The count is used up by native_handle, one failure per call, then the real handle is
    // returned again.
    handle_failures_[label] = {times, std::move(error)};
}
void HeadlessShell::fail_monitors(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    monitors_error_ = std::move(error);
}
void HeadlessShell::fail_primary_monitor(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    primary_error_ = std::move(error);
}
void HeadlessShell::fail_tray(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    tray_error_ = std::move(error);
}
void HeadlessShell::fail_menu_item(const std::string& id, std::string error) {
    std::lock_guard lock(mutex_);
    menu_item_failures_[id] = std::move(error);
}
void HeadlessShell::fail_open_url(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_url_error_ = std::move(error);
}
void HeadlessShell::fail_open_path(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_path_error_ = std::move(error);
}
void HeadlessShell::fail_autostart(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    autostart_error_ = std::move(error);
}

// ---- inspection ----

std::optional<RecordedWindow> HeadlessShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->open && w->record.spec.label == label) return w->record;
    return std::nullopt;
}

std::vector<RecordedWindow> HeadlessShell::all_windows() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedWindow> out;
    // Destroyed windows are included, in creation order, each with open false.
    for (const auto& w : windows_) out.push_back(w->record);
    return out;
}

std::vector<std::string> HeadlessShell::destroyed_windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& w : windows_)
        if (!w->open) out.push_back(w->record.spec.label);
    return out;
}

std::vector<std::string> HeadlessShell::ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

void HeadlessShell::clear_ops() {
    std::lock_guard lock(mutex_);
    ops_.clear();
}

std::vector<RecordedEvent> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> HeadlessShell::events_for(const std::string& label) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (!e.target || *e.target == label) out.push_back(e);
    return out;
}

void HeadlessShell::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::optional<RecordedTray> HeadlessShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::tray_menu_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    if (!tray_) return out;
    for (const auto& entry : tray_->spec.menu) {
        // A separator is reported as a pair of empty strings, so menu positions stay aligned with
        // the spec.
        if (entry.item)
            out.emplace_back(entry.item->id(), entry.item->text());
        else
            out.emplace_back("", "");
    }
    return out;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}
std::vector<std::string> HeadlessShell::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_paths_;
}
std::vector<std::string> HeadlessShell::revealed_items() const {
    std::lock_guard lock(mutex_);
    return revealed_items_;
}
std::vector<DialogCall> HeadlessShell::dialog_calls() const {
    std::lock_guard lock(mutex_);
    return dialog_calls_;
}
std::vector<std::string> HeadlessShell::registered_facilities() const {
    std::lock_guard lock(mutex_);
    return facilities_;
}
std::vector<std::string> HeadlessShell::autostart_args() const {
    std::lock_guard lock(mutex_);
    return autostart_args_;
}
std::vector<PageAnswer> HeadlessShell::page_answers() const {
    std::vector<std::shared_ptr<PageResponder>> responders;
    {
        std::lock_guard lock(mutex_);
        responders = page_responders_;
    }
    std::vector<PageAnswer> out;
    // Snapshots are taken outside mutex_, each under its responder's own lock, in the order the
    // calls were made.
    for (auto& r : responders) out.push_back(r->snapshot());
    return out;
}
std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}
int HeadlessShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}
bool HeadlessShell::has_command_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(command_handler_);
}
bool HeadlessShell::has_setup_hook() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(setup_hook_);
}
std::vector<std::string> HeadlessShell::loop_errors() const {
    std::lock_guard lock(mutex_);
    return loop_errors_;
}

}  // namespace ori::shell::testing
