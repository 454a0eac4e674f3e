// The simulated Windows desktop: window tree, monitors, Explorer, faults and call records.
#include "platform/win32/simulated/desktop.h"

#include "src/common/utf.h"

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <set>

namespace ori::win32::sim {
namespace {

// Error codes and GetWindow commands that only the simulation needs; with them get_window answers
// first, last, previous and owner as well as the header's next and child.
constexpr Dword ERROR_INVALID_INDEX = 1413;
// Special insert-after values for set_window_pos. Both are treated like the top of the Z order,
// because the model has no separate topmost band.
constexpr Hwnd kHwndTopmost = static_cast<Hwnd>(-1);
constexpr Hwnd kHwndNoTopmost = static_cast<Hwnd>(-2);
constexpr unsigned GW_HWNDFIRST = 0;
constexpr unsigned GW_HWNDLAST = 1;
constexpr unsigned GW_HWNDPREV = 3;
constexpr unsigned GW_OWNER = 4;

// Can be negative for an inverted rect; get_client_rect and register_window clamp their results
// with std::max(0, …).
std::int32_t width_of(const Rect& r) { return r.right - r.left; }
std::int32_t height_of(const Rect& r) { return r.bottom - r.top; }

Rect offset(const Rect& r, std::int32_t dx, std::int32_t dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Folds ASCII letters only; other units compare exactly, so u'Ä' and u'ä' differ.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The length check comes first, which keeps the index in range for b and rejects most mismatches
// at once.
bool equal_nocase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Both unaware contexts make dpi_of report 96 and make set_parent treat the window as not
// DPI-aware.
bool dpi_unaware(DpiContext context) {
    return context == DPI_AWARENESS_CONTEXT_UNAWARE || context == DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED;
}

// The desktop whose notifications this thread is delivering right now. unregister_window reads it
// so that a sink unregistering from inside its own callback does not wait on itself. deliver saves
// and restores the old value, so two desktops delivering on one thread each keep their own mark.
thread_local const void* t_delivering_for = nullptr;

// The records are for tests; a long-running program must not grow them forever.
constexpr std::size_t kMaxRecords = 100000;
// When the list is full, the oldest half is dropped in one erase instead of one entry per push.
// For example, at 100000 entries the first 50000 go and the new entry becomes entry 50001. With
// `on` false nothing is kept.
template <class T>
void record(bool on, std::vector<T>& records, T entry) {
    if (!on) return;
    if (records.size() >= kMaxRecords) records.erase(records.begin(), records.begin() + kMaxRecords / 2);
    records.push_back(std::move(entry));
}

}  // namespace

// All mutable desktop state. Every member and helper here assumes the caller holds mutex_.
struct SimulatedDesktop::Model {
    // One simulated window. rel is relative to the parent's client origin, or in screen
    // coordinates for a top-level window. A non-null sink marks a shell window created by
    // register_window.
    struct Win {
        Hwnd hwnd = 0;
        std::u16string cls, title;
        Hwnd parent = 0;
        std::vector<Hwnd> children;  // Z order, topmost first
        Rect rel;                    // relative to the parent's client area
        // Distance on each side between the window rect and its client area; client_origin and
        // get_client_rect subtract it.
        Rect inset;
        LongPtr style = 0, ex = 0;
        Dword cloaked = 0;
        // Used by dpi_of only when neither this window nor any ancestor carries a DPI context.
        unsigned dpi = 96;
        // The rectangle taken over from set_window_rgn. It is stored and reported only; it clips
        // nothing.
        std::optional<Rect> region;
        // The thread's DPI context at register time. Only shell windows and their web view
        // children get one, and set_window_dpi clears it.
        std::optional<DpiContext> context;
        std::string label;
        shell::NativeWindowSink* sink = nullptr;
        // The state last queued for the sink, or the state the sink is assumed to have already.
        // queue_changes compares against it so that only differences are sent.
        std::optional<NativeState> last_state;
    };
    struct Mon {
        Hmonitor handle;
        MonitorSpec spec;
    };
    // A state waiting for deliver to hand it to its sink outside the lock.
    struct Notification {
        shell::NativeWindowSink* sink;
        NativeState state;
    };

    // std::map keeps handles ordered, and handles only grow, so queue_changes and window_for_label
    // visit windows in creation order. Node addresses stay stable across inserts, so a Win* stays
    // valid until that window is erased.
    std::map<Hwnd, Win> windows;
    // Top-level Z order, topmost first; this is the sibling list for parent 0.
    std::vector<Hwnd> top;
    std::vector<Mon> monitors;
    // Counters for new handles. Window handles step by 0x10, regions by 4 and monitors by 1, and
    // no handle is reused.
    Hwnd next_hwnd = 0x2001A;
    Hmonitor next_monitor = 0x10001;
    Hrgn next_region = 0x5A0401;
    std::map<Hrgn, Rect> regions;
    // Per-thread last error, matching GetLastError's per-thread behaviour. error() creates an
    // entry on a thread's first use.
    std::unordered_map<std::thread::id, Dword> last_error;
    // Per-thread DPI awareness context. A thread with no entry counts as per-monitor aware v2.
    std::unordered_map<std::thread::id, DpiContext> dpi_context;

    bool explorer_present = false;
    ExplorerOptions explorer_options;
    ExplorerWindows explorer;
    // Spawn messages Progman has received since add_explorer; spawn_layer waits until this count
    // reaches layer_after_messages.
    int progman_messages = 0;
    bool hung = false;
    // When nonzero, every message to Progman fails with this code. This check comes after the hung
    // check.
    Dword message_fault = 0;

    // set_parent reads the fault's fields. A hit happens while times is nonzero and only positive
    // counts go down, so a negative times hits on every call.
    std::optional<SetParentFault> set_parent_fault;
    // Keyed by call and window. Window 0 is a wildcard that fault() checks after the exact window.
    std::map<std::pair<FailingCall, Hwnd>, Dword> call_faults;
    std::set<Hmonitor> monitor_info_faults;
    // A value of -1 turns this off. Otherwise enum_windows stops at that snapshot position and
    // fails with enum_fail_code.
    int enum_fail_after = -1;
    Dword enum_fail_code = 0;
    int notification_state = QUNS_ACCEPTS_NOTIFICATIONS;
    bool locked = false;
    // A failing HRESULT here is returned by sh_query_user_notification_state before any other
    // check.
    Hresult notification_fault = S_OK;

    std::vector<MessageRecord> messages;
    std::vector<WindowPosRecord> window_pos;
    std::vector<RedrawRecord> redraws;
    std::vector<RegionRecord> region_calls;
    std::vector<SetParentRecord> set_parents;
    std::vector<ApiCall> calls;
    // When false, neither log() nor record() keeps anything.
    bool recording = true;

    // Notifications are queued under the lock and drained first-in first-out by deliver after it
    // is released.
    std::deque<Notification> pending;
    // True while some thread runs deliver's loop. Other callers, including reentrant ones from a
    // sink, return at once, and the running loop picks up what they queued.
    bool delivering = false;
    // The sink whose apply_native_state is running right now; unregister_window waits while this
    // equals the sink it removes.
    shell::NativeWindowSink* in_flight = nullptr;
    // Signalled after each delivery so that waiters in unregister_window can check in_flight
    // again.
    std::condition_variable delivered;

    // ---- helpers (lock held) ----
    Win* get(Hwnd h) {
        // Handle 0 never names a window; elsewhere it stands for the top level.
        if (h == 0) return nullptr;
        auto it = windows.find(h);
        return it == windows.end() ? nullptr : &it->second;
    }
    const Win* get(Hwnd h) const {
        if (h == 0) return nullptr;
        auto it = windows.find(h);
        return it == windows.end() ? nullptr : &it->second;
    }
    // operator[] creates a zero entry, so a thread that never failed reads 0.
    Dword& error() { return last_error[std::this_thread::get_id()]; }
    void log(const char* name, Hwnd window = 0, std::int64_t value = 0) {
        if (recording) record(true, calls, ApiCall{name, window, value, std::this_thread::get_id()});
    }
    // The exact window is checked before the wildcard 0, so an exact fault's code wins when both
    // are set.
    bool fault(FailingCall call, Hwnd window, Dword* code) const {
        for (Hwnd key : {window, Hwnd{0}}) {
            auto it = call_faults.find({call, key});
            if (it != call_faults.end()) {
                *code = it->second;
                return true;
            }
        }
        return false;
    }

    // Parent 0 means the top-level list. Any other parent must exist, because at() throws for an
    // unknown handle.
    std::vector<Hwnd>& siblings(Hwnd parent) { return parent == 0 ? top : windows.at(parent).children; }

    // screen_rect and client_origin call each other once per ancestor level. Example: a parent
    // client origin of (100,50) with child rel (10,10,60,40) gives the screen rect
    // (110,60,160,90).
    Rect screen_rect(const Win& w) const {
        if (w.parent == 0) return w.rel;
        Point origin = client_origin(windows.at(w.parent));
        return offset(w.rel, origin.x, origin.y);
    }
    Point client_origin(const Win& w) const {
        Rect r = screen_rect(w);
        return {r.left + w.inset.left, r.top + w.inset.top};
    }
    // A window counts as visible only if it and every ancestor have WS_VISIBLE, as IsWindowVisible
    // reports.
    bool visible_chain(const Win& w) const {
        for (const Win* x = &w; x; x = get(x->parent))
            if (!(x->style & WS_VISIBLE)) return false;
        return true;
    }
    // Only proper ancestors are checked, so a Progman or WorkerW is not itself in the layer, but
    // anything parented under one is.
    bool in_desktop_layer(const Win& w) const {
        for (const Win* x = get(w.parent); x; x = get(x->parent))
            if (x->cls == kProgmanClass || x->cls == kWorkerWClass) return true;
        return false;
    }
    // A window is not its own descendant, and an unknown window has no ancestors.
    bool descendant_of(Hwnd window, Hwnd ancestor) const {
        const Win* w = get(window);
        for (const Win* x = w ? get(w->parent) : nullptr; x; x = get(x->parent))
            if (x->hwnd == ancestor) return true;
        return false;
    }

    // The handle is removed first so a move never duplicates it. A present `after` wins; otherwise
    // at_bottom chooses the end or the front. Example: moving C after A in [A,B,C] gives [A,C,B].
    void insert_z(Hwnd parent, Hwnd h, bool at_bottom, Hwnd after) {
        auto& list = siblings(parent);
        list.erase(std::remove(list.begin(), list.end(), h), list.end());
        if (after != 0) {
            auto it = std::find(list.begin(), list.end(), after);
            if (it != list.end()) {
                list.insert(it + 1, h);
                return;
            }
        }
        if (at_bottom)
            list.push_back(h);
        else
            list.insert(list.begin(), h);
    }
    void remove_z(const Win& w) {
        auto& list = siblings(w.parent);
        list.erase(std::remove(list.begin(), list.end(), w.hwnd), list.end());
    }

    // An unknown parent quietly makes the window top-level. Visibility comes only from o.visible
    // and overrides any WS_VISIBLE in o.style. label and sink stay empty; register_window fills
    // them.
    Hwnd create(const WindowOptions& o) {
        Win w;
        w.hwnd = next_hwnd;
        next_hwnd += 0x10;
        w.cls = o.class_name;
        w.title = o.title;
        w.parent = get(o.parent) ? o.parent : 0;
        w.rel = o.rect;
        w.inset = o.client_inset;
        w.style = (o.style & ~WS_VISIBLE) | (o.visible ? WS_VISIBLE : 0);
        w.ex = o.ex_style;
        w.cloaked = o.cloaked;
        w.dpi = o.dpi;
        Hwnd h = w.hwnd;
        Hwnd parent = w.parent;
        windows.emplace(h, std::move(w));
        insert_z(parent, h, o.at_bottom, o.after);
        return h;
    }

    void destroy(Hwnd h) {
        Win* w = get(h);
        if (!w) return;
        // The loop iterates over a copy of the children, because each recursive destroy erases its
        // handle from this list.
        for (Hwnd child : std::vector<Hwnd>(w->children)) destroy(child);
        w = get(h);
        // Pending notifications for the destroyed window are dropped so deliver never calls its
        // sink. A call already in flight is handled by unregister_window.
        if (w->sink) drop_pending(w->sink);
        remove_z(*w);
        windows.erase(h);
        // Explorer slots pointing at the destroyed window are cleared, so send_message_timeout and
        // explorer() stop treating a dead handle as Progman or the layer.
        for (Hwnd* slot : {&explorer.progman, &explorer.defview, &explorer.icon_host, &explorer.layer})
            if (*slot == h) *slot = 0;
    }
    void drop_pending(shell::NativeWindowSink* sink) {
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [sink](const Notification& n) { return n.sink == sink; }),
                      pending.end());
    }

    // The window goes to the top of its new siblings. rel is kept, so its screen position shifts
    // with the new parent; remove_explorer resets rel afterwards for that reason.
    void reparent(Win& w, Hwnd new_parent) {
        remove_z(w);
        w.parent = new_parent;
        insert_z(new_parent, w.hwnd, false, 0);
    }

    // Squared distance from p to the nearest pixel of each monitor; right and bottom are
    // exclusive, hence the -1. Example: with monitor (0,0,1920,1080) and p=(2000,500),
    // dx=2000-1919=81, dy=0 and d=6561. A point inside scores 0, a tie keeps the earlier monitor,
    // and the result is null only when there are no monitors.
    const Mon* nearest_monitor(Point p) const {
        const Mon* best = nullptr;
        long long best_distance = std::numeric_limits<long long>::max();
        for (const Mon& m : monitors) {
            const Rect& r = m.spec.rect;
            long long dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - (r.right - 1) : 0);
            long long dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - (r.bottom - 1) : 0);
            long long d = dx * dx + dy * dy;
            if (d < best_distance) {
                best_distance = d;
                best = &m;
            }
        }
        return best;
    }

    // The nearest self-or-ancestor with a context decides. An unaware context gives 96; otherwise
    // the result is the DPI of the monitor nearest this window's own centre, for example (100,50)
    // for the rect (0,0,200,100). With no context anywhere, the stored dpi is returned.
    unsigned dpi_of(const Win& w) const {
        for (const Win* x = &w; x; x = get(x->parent)) {
            if (!x->context) continue;
            if (dpi_unaware(*x->context)) return 96;
            Rect r = screen_rect(w);
            const Mon* m = nearest_monitor({r.left + width_of(r) / 2, r.top + height_of(r) / 2});
            return m ? m->spec.dpi : 96;
        }
        return w.dpi;
    }

    // The bounding box of all monitors, or 1920x1080 at the origin when there are none. Example:
    // (0,0,1920,1080) and (1920,0,3840,1080) give (0,0,3840,1080).
    Rect virtual_screen() const {
        if (monitors.empty()) return {0, 0, 1920, 1080};
        Rect r = monitors.front().spec.rect;
        for (const Mon& m : monitors) {
            r.left = std::min(r.left, m.spec.rect.left);
            r.top = std::min(r.top, m.spec.rect.top);
            r.right = std::max(r.right, m.spec.rect.right);
            r.bottom = std::max(r.bottom, m.spec.rect.bottom);
        }
        return r;
    }

    // Compares every shell window with what its sink was told and queues the differences.
    void queue_changes() {
        // last_state is updated when the state is queued, not when it is delivered, so a second
        // call before deliver queues nothing new.
        for (auto& [h, w] : windows) {
            if (!w.sink) continue;
            NativeState state{screen_rect(w), visible_chain(w), in_desktop_layer(w)};
            if (w.last_state && *w.last_state == state) continue;
            w.last_state = state;
            pending.push_back({w.sink, state});
        }
    }

    // ---- Explorer ----
    void spawn_layer() {
        // The layer is created once, and only while Explorer is present and Progman is alive. A
        // positive layer_after_messages delays it: with 1, the first spawn message to Progman
        // creates it.
        if (!explorer_present || explorer.layer != 0 || !get(explorer.progman)) return;
        const auto form = explorer_options.form;
        if (form == ExplorerForm::DefViewOnly) return;
        if (explorer_options.layer_after_messages > 0 && progman_messages < explorer_options.layer_after_messages)
            return;
        Win& progman = windows.at(explorer.progman);
        Rect desk = progman.rel;
        // In this form the layer is a WorkerW child at the bottom of Progman's children, covering
        // Progman in local coordinates.
        if (form == ExplorerForm::WorkerBesideDefView) {
            WindowOptions o;
            o.class_name = kWorkerWClass;
            o.parent = explorer.progman;
            o.rect = {0, 0, width_of(desk), height_of(desk)};
            o.style = WS_CHILD;
            o.at_bottom = true;
            explorer.layer = create(o);
            return;
        }
        // Form B/C: the icon view moves into a top-level WorkerW just above Progman, and the
        // wallpaper layer WorkerW opens right after that one.
        auto it = std::find(top.begin(), top.end(), explorer.progman);
        // The top-level window directly above Progman, or 0 when Progman is topmost.
        Hwnd above = it == top.begin() ? 0 : *(it - 1);
        WindowOptions host;
        host.class_name = kWorkerWClass;
        host.rect = desk;
        host.style = WS_POPUP;
        // Placing the host after that window puts it directly above Progman, for example [X,
        // Progman] becomes [X, host, Progman]; the layer then follows the host, giving [X, host,
        // layer, Progman].
        if (above != 0)
            host.after = above;
        Hwnd icon_host = create(host);
        if (above == 0) insert_z(0, icon_host, false, 0);
        // DefView moves with its FolderView child. Its local rel still fits, because the host
        // covers the same rect as Progman.
        if (Win* defview = get(explorer.defview)) reparent(*defview, icon_host);
        WindowOptions layer = host;
        layer.after = icon_host;
        explorer.layer = create(layer);
        explorer.icon_host = icon_host;
    }
};

// ---------------------------------------------------------------------------------------------

SimulatedDesktop::SimulatedDesktop() : m_(std::make_unique<Model>()) {}
SimulatedDesktop::~SimulatedDesktop() = default;

// Drains the queue one notification at a time, releasing the lock around each sink call so the
// sink may call back into the desktop. in_flight is set before the unlock so that
// unregister_window can wait for this call to finish.
void SimulatedDesktop::deliver() {
    std::unique_lock lock(mutex_);
    if (m_->delivering || m_->pending.empty()) return;
    m_->delivering = true;
    const void* previous = t_delivering_for;
    t_delivering_for = this;
    while (!m_->pending.empty()) {
        Model::Notification n = m_->pending.front();
        m_->pending.pop_front();
        m_->in_flight = n.sink;
        lock.unlock();
        n.sink->apply_native_state(n.state.screen_rect, n.state.visible, n.state.in_desktop_layer);
        lock.lock();
        m_->in_flight = nullptr;
        m_->delivered.notify_all();
    }
    m_->delivering = false;
    t_delivering_for = previous;
}

// Creates a desktop and installs Explorer over the given monitors.
std::unique_ptr<SimulatedDesktop> SimulatedDesktop::with_explorer_desktop(const std::vector<shell::Monitor>& monitors) {
    auto desktop = std::make_unique<SimulatedDesktop>();
    desktop->install_explorer_desktop(monitors);
    return desktop;
}

// When Explorer is already alive, its windows of the desktop classes are fitted to the new virtual
// screen: top-level ones to desk, children to local (0,0,w,h). Otherwise a new Explorer is added
// in WorkerAfterIconHost form, with its layer waiting for one spawn message.
void SimulatedDesktop::install_explorer_desktop(const std::vector<shell::Monitor>& monitors) {
    set_monitors(monitors);
    bool present;
    {
        std::lock_guard lock(mutex_);
        present = m_->explorer_present && m_->get(m_->explorer.progman);
        if (present) {
            // Explorer follows the new virtual screen.
            Rect desk = m_->virtual_screen();
            Rect local{0, 0, desk.right - desk.left, desk.bottom - desk.top};
            for (auto& [h, w] : m_->windows) {
                // Shell windows keep their own geometry, even when they sit inside the layer.
                if (w.sink) continue;
                const bool desktop_class = w.cls == kProgmanClass || w.cls == kWorkerWClass ||
                                           w.cls == kDefViewClass || w.cls == u"SysListView32" ||
                                           w.cls == u"Sim.DesktopChild";
                if (desktop_class) w.rel = w.parent == 0 ? desk : local;
            }
            m_->queue_changes();
        }
    }
    if (!present) {
        ExplorerOptions options;
        options.form = ExplorerForm::WorkerAfterIconHost;
        options.layer_after_messages = 1;
        add_explorer(options);
    }
    deliver();
}

// ---- monitors ----

Hmonitor SimulatedDesktop::add_monitor(const MonitorSpec& spec) {
    std::lock_guard lock(mutex_);
    Hmonitor h = m_->next_monitor++;
    m_->monitors.push_back({h, spec});
    return h;
}

// All monitors get new handles, so handles returned earlier become unknown to get_monitor_info.
// DPI is 96 times the scale, rounded, so 1.25 gives 120. The first monitor covering the point
// (0,0) becomes primary; if none does, the first monitor does.
void SimulatedDesktop::set_monitors(const std::vector<shell::Monitor>& monitors) {
    std::lock_guard lock(mutex_);
    m_->monitors.clear();
    bool have_primary = false;
    for (const auto& m : monitors) {
        MonitorSpec spec;
        spec.rect = {m.x, m.y, m.x + static_cast<std::int32_t>(m.width), m.y + static_cast<std::int32_t>(m.height)};
        spec.dpi = static_cast<unsigned>(std::lround(96.0 * m.scale_factor));
        spec.device_name = m.name.value_or("");
        // Example: the monitor (-1920,0,0,1080) has right 0, so it does not cover (0,0) and is not
        // chosen.
        spec.primary = !have_primary && m.x <= 0 && m.y <= 0 && spec.rect.right > 0 && spec.rect.bottom > 0;
        have_primary = have_primary || spec.primary;
        m_->monitors.push_back({m_->next_monitor++, spec});
    }
    if (!have_primary && !m_->monitors.empty()) m_->monitors.front().spec.primary = true;
}

void SimulatedDesktop::clear_monitors() {
    std::lock_guard lock(mutex_);
    // With no monitors, virtual_screen falls back to 1920x1080 and nearest_monitor returns null.
    m_->monitors.clear();
}

std::vector<Hmonitor> SimulatedDesktop::monitors() const {
    std::lock_guard lock(mutex_);
    std::vector<Hmonitor> out;
    for (const auto& m : m_->monitors) out.push_back(m.handle);
    return out;
}

// ---- windows ----

Hwnd SimulatedDesktop::create_window(const WindowOptions& options) {
    Hwnd h;
    {
        // Changes and queueing happen under the lock, and delivery happens after it is released,
        // so sinks never run while mutex_ is held.
        std::lock_guard lock(mutex_);
        h = m_->create(options);
        m_->queue_changes();
    }
    deliver();
    return h;
}

void SimulatedDesktop::destroy_window(Hwnd window) {
    {
        std::lock_guard lock(mutex_);
        m_->destroy(window);
        m_->queue_changes();
    }
    deliver();
}

void SimulatedDesktop::move_window(Hwnd window, const Rect& rect) {
    {
        std::lock_guard lock(mutex_);
        // An unknown handle is ignored, and queue_changes still runs.
        if (auto* w = m_->get(window)) w->rel = rect;
        m_->queue_changes();
    }
    deliver();
}

void SimulatedDesktop::set_visible(Hwnd window, bool visible) {
    {
        std::lock_guard lock(mutex_);
        if (auto* w = m_->get(window)) w->style = (w->style & ~WS_VISIBLE) | (visible ? WS_VISIBLE : 0);
        m_->queue_changes();
    }
    deliver();
}

void SimulatedDesktop::set_cloaked(Hwnd window, Dword cloaked) {
    // Cloaking is not part of NativeState, so nothing is queued or delivered.
    std::lock_guard lock(mutex_);
    if (auto* w = m_->get(window)) w->cloaked = cloaked;
}

void SimulatedDesktop::set_client_inset(Hwnd window, const Rect& inset) {
    {
        std::lock_guard lock(mutex_);
        if (auto* w = m_->get(window)) w->inset = inset;
        m_->queue_changes();
    }
    deliver();
}

void SimulatedDesktop::set_window_dpi(Hwnd window, unsigned dpi) {
    std::lock_guard lock(mutex_);
    // With the context cleared, dpi_of falls back to this dpi unless an ancestor still carries a
    // context.
    if (auto* w = m_->get(window)) {
        w->dpi = dpi;
        w->context.reset();
    }
}

Hwnd SimulatedDesktop::add_application_window(const std::u16string& class_name, const Rect& screen_rect,
                                              LongPtr ex_style, bool visible, Dword cloaked) {
    // No parent is set, so screen_rect is used directly as a top-level rect.
    WindowOptions o;
    o.class_name = class_name;
    o.title = class_name;
    o.rect = screen_rect;
    o.ex_style = ex_style;
    o.visible = visible;
    o.cloaked = cloaked;
    return create_window(o);
}

// ---- Explorer ----

ExplorerWindows SimulatedDesktop::add_explorer(const ExplorerOptions& options) {
    // Any earlier Explorer is removed first, with its own delivery, so Explorer handles from
    // before become invalid.
    remove_explorer();
    ExplorerWindows result;
    {
        std::lock_guard lock(mutex_);
        Model& m = *m_;
        m.explorer_present = true;
        m.explorer_options = options;
        m.progman_messages = 0;
        // options.rect, when set, overrides the virtual screen.
        Rect desk = options.rect.value_or(m.virtual_screen());
        Rect local{0, 0, width_of(desk), height_of(desk)};

        WindowOptions progman;
        progman.class_name = kProgmanClass;
        progman.title = u"Program Manager";
        progman.rect = desk;
        progman.style = WS_POPUP;
        progman.at_bottom = true;
        m.explorer.progman = m.create(progman);
        // Until spawn_layer moves the icons, Progman itself hosts them.
        m.explorer.icon_host = m.explorer.progman;

        WindowOptions defview;
        defview.class_name = kDefViewClass;
        defview.parent = m.explorer.progman;
        defview.rect = local;
        defview.style = WS_CHILD;
        m.explorer.defview = m.create(defview);

        WindowOptions folder;
        folder.class_name = u"SysListView32";
        folder.title = u"FolderView";
        folder.parent = m.explorer.defview;
        folder.rect = local;
        folder.style = WS_CHILD;
        m.create(folder);

        // Hidden children are appended below DefView, so the layer WorkerW that spawn_layer later
        // adds at the bottom ends up after them.
        if (options.form == ExplorerForm::WorkerBesideDefView) {
            for (unsigned i = 0; i < options.siblings_before_worker; ++i) {
                WindowOptions sibling;
                sibling.class_name = u"Sim.DesktopChild";
                sibling.parent = m.explorer.progman;
                sibling.rect = local;
                sibling.style = WS_CHILD;
                sibling.visible = false;
                sibling.at_bottom = true;
                m.create(sibling);
            }
        }
        // The layer is spawned here only when no spawn message is required; spawn_layer itself
        // still skips DefViewOnly.
        if (options.layer_after_messages <= 0) m.spawn_layer();
        result = m.explorer;
        m.queue_changes();
    }
    deliver();
    return result;
}

void SimulatedDesktop::remove_explorer() {
    {
        std::lock_guard lock(mutex_);
        // Every top-level Progman or WorkerW is destroyed. Shell windows beneath them are first
        // moved to the top level at their current screen rect, hidden and stripped of WS_CHILD, so
        // their sinks receive a hidden state rather than losing the window.
        Model& m = *m_;
        std::vector<Hwnd> doomed;
        for (Hwnd h : m.top) {
            const auto& cls = m.windows.at(h).cls;
            if (cls == kProgmanClass || cls == kWorkerWClass) doomed.push_back(h);
        }
        for (Hwnd h : doomed) {
            // The shell's windows inside the layer survive as hidden top-level windows instead of
            // vanishing under the shell's feet.
            std::vector<Hwnd> rescued;
            for (auto& [wh, w] : m.windows)
                if (w.sink && m.descendant_of(wh, h)) rescued.push_back(wh);
            for (Hwnd r : rescued) {
                Model::Win& w = m.windows.at(r);
                // The screen rect is taken before reparent and written back after it, because a
                // top-level rel is in screen coordinates.
                Rect screen = m.screen_rect(w);
                m.reparent(w, 0);
                w.rel = screen;
                w.style &= ~(WS_CHILD | WS_VISIBLE);
            }
            m.destroy(h);
        }
        m.explorer = {};
        m.explorer_present = false;
        m.queue_changes();
    }
    deliver();
}

ExplorerWindows SimulatedDesktop::explorer() const {
    std::lock_guard lock(mutex_);
    return m_->explorer;
}

void SimulatedDesktop::set_explorer_hung(bool hung) {
    std::lock_guard lock(mutex_);
    m_->hung = hung;
}

void SimulatedDesktop::fail_messages(Dword code) {
    std::lock_guard lock(mutex_);
    m_->message_fault = code;
}

int SimulatedDesktop::messages_received_by_progman() const {
    std::lock_guard lock(mutex_);
    return m_->progman_messages;
}

// ---- faults ----

void SimulatedDesktop::fail_set_parent(const SetParentFault& fault) {
    std::lock_guard lock(mutex_);
    // See set_parent for how times, only_dpi_aware_windows, reparent_anyway and last_error act.
    m_->set_parent_fault = fault;
}

void SimulatedDesktop::clear_set_parent_fault() {
    std::lock_guard lock(mutex_);
    m_->set_parent_fault.reset();
}

void SimulatedDesktop::fail_call(FailingCall call, Hwnd window, Dword code) {
    std::lock_guard lock(mutex_);
    // Window 0 makes the fault apply to every window that has no exact entry.
    m_->call_faults[{call, window}] = code;
}

void SimulatedDesktop::clear_call_fault(FailingCall call, Hwnd window) {
    std::lock_guard lock(mutex_);
    m_->call_faults.erase({call, window});
}

void SimulatedDesktop::fail_get_monitor_info(Hmonitor monitor, bool fail) {
    std::lock_guard lock(mutex_);
    // Monitor 0 makes every get_monitor_info call fail.
    if (fail)
        m_->monitor_info_faults.insert(monitor);
    else
        m_->monitor_info_faults.erase(monitor);
}

void SimulatedDesktop::fail_enum_windows_after(int count, Dword code) {
    std::lock_guard lock(mutex_);
    // A negative count turns this off. Otherwise, for example, a count of 2 lets at most the first
    // two snapshot positions reach the callback, and the call then fails with `code`.
    m_->enum_fail_after = count;
    m_->enum_fail_code = code;
}

void SimulatedDesktop::set_notification_state(int state) {
    std::lock_guard lock(mutex_);
    m_->notification_state = state;
}

void SimulatedDesktop::lock_workstation(bool locked) {
    std::lock_guard lock(mutex_);
    // While locked, sh_query_user_notification_state reports QUNS_NOT_PRESENT whatever
    // notification_state holds.
    m_->locked = locked;
}

void SimulatedDesktop::fail_notification_state(Hresult hr) {
    std::lock_guard lock(mutex_);
    m_->notification_fault = hr;
}

// ---- inspection ----

std::optional<SimulatedDesktop::WindowInfo> SimulatedDesktop::window_info(Hwnd window) const {
    std::lock_guard lock(mutex_);
    const Model::Win* w = m_->get(window);
    if (!w) return std::nullopt;
    WindowInfo info;
    info.hwnd = w->hwnd;
    info.class_name = w->cls;
    info.title = w->title;
    info.parent = w->parent;
    info.screen_rect = m_->screen_rect(*w);
    info.client_inset = w->inset;
    info.style = w->style;
    info.ex_style = w->ex;
    // This reports the window's own WS_VISIBLE bit, unlike is_window_visible, which checks the
    // whole ancestor chain.
    info.visible = (w->style & WS_VISIBLE) != 0;
    info.cloaked = w->cloaked;
    info.dpi = m_->dpi_of(*w);
    info.region = w->region;
    info.created_with_context = w->context;
    info.label = w->label;
    return info;
}

std::vector<Hwnd> SimulatedDesktop::children(Hwnd parent) const {
    std::lock_guard lock(mutex_);
    // Parent 0 or kDesktopWindow gives the top-level order, and an unknown parent gives an empty
    // list. Either way the caller gets a copy.
    if (parent == 0 || parent == kDesktopWindow) return m_->top;
    const Model::Win* w = m_->get(parent);
    return w ? w->children : std::vector<Hwnd>{};
}

bool SimulatedDesktop::is_descendant_of(Hwnd window, Hwnd ancestor) const {
    std::lock_guard lock(mutex_);
    return m_->descendant_of(window, ancestor);
}

Hwnd SimulatedDesktop::window_for_label(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // Only shell windows, those with a sink, are searched, in handle order.
    for (const auto& [h, w] : m_->windows)
        if (w.sink && w.label == label) return h;
    return 0;
}

std::optional<NativeState> SimulatedDesktop::native_state(Hwnd window) const {
    std::lock_guard lock(mutex_);
    const Model::Win* w = m_->get(window);
    if (!w) return std::nullopt;
    return w->last_state;
}

DpiContext SimulatedDesktop::thread_dpi_context(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    auto it = m_->dpi_context.find(thread);
    // A thread that never set a context reads per-monitor aware v2, matching
    // set_thread_dpi_awareness_context's first answer.
    return it == m_->dpi_context.end() ? DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 : it->second;
}

std::vector<MessageRecord> SimulatedDesktop::messages() const {
    std::lock_guard lock(mutex_);
    return m_->messages;
}
std::vector<WindowPosRecord> SimulatedDesktop::window_pos_calls() const {
    std::lock_guard lock(mutex_);
    return m_->window_pos;
}
std::vector<RedrawRecord> SimulatedDesktop::redraw_calls() const {
    std::lock_guard lock(mutex_);
    return m_->redraws;
}
std::vector<RegionRecord> SimulatedDesktop::region_calls() const {
    std::lock_guard lock(mutex_);
    return m_->region_calls;
}
std::vector<SetParentRecord> SimulatedDesktop::set_parent_calls() const {
    std::lock_guard lock(mutex_);
    return m_->set_parents;
}
std::vector<ApiCall> SimulatedDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return m_->calls;
}
void SimulatedDesktop::set_recording(bool on) {
    std::lock_guard lock(mutex_);
    m_->recording = on;
}

void SimulatedDesktop::clear_records() {
    std::lock_guard lock(mutex_);
    m_->messages.clear();
    m_->window_pos.clear();
    m_->redraws.clear();
    m_->region_calls.clear();
    m_->set_parents.clear();
    m_->calls.clear();
}

// ---- DesktopApi ----

namespace {
bool matches(const std::u16string& cls, const std::u16string& title, const std::optional<std::u16string>& want_class,
             const std::optional<std::u16string>& want_title) {
    // Window classes and titles compare without regard to case, as FindWindow does.
    if (want_class && !equal_nocase(cls, *want_class)) return false;
    // An empty optional matches any class or title.
    if (want_title && !equal_nocase(title, *want_title)) return false;
    return true;
}
}  // namespace

Hwnd SimulatedDesktop::find_window(const std::optional<std::u16string>& class_name,
                                   const std::optional<std::u16string>& title) {
    std::lock_guard lock(mutex_);
    m_->log("FindWindowW");
    // Only top-level windows are searched, topmost first. A miss returns 0 without setting the
    // last error.
    for (Hwnd h : m_->top) {
        const auto& w = m_->windows.at(h);
        if (matches(w.cls, w.title, class_name, title)) return h;
    }
    return 0;
}

Hwnd SimulatedDesktop::find_window_ex(Hwnd parent, Hwnd child_after, const std::optional<std::u16string>& class_name,
                                      const std::optional<std::u16string>& title) {
    std::lock_guard lock(mutex_);
    m_->log("FindWindowExW", parent, static_cast<std::int64_t>(child_after));
    // The search covers only parent's direct children, or the top level for 0 or kDesktopWindow,
    // starting after child_after. A child_after not in that list fails with
    // ERROR_INVALID_WINDOW_HANDLE. A miss returns 0 without setting the last error.
    if (parent == kDesktopWindow) parent = 0;
    if (parent != 0 && !m_->get(parent)) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    const auto& list = m_->siblings(parent);
    auto it = list.begin();
    if (child_after != 0) {
        it = std::find(list.begin(), list.end(), child_after);
        if (it == list.end()) {
            m_->error() = ERROR_INVALID_WINDOW_HANDLE;
            return 0;
        }
        ++it;
    }
    for (; it != list.end(); ++it) {
        const auto& w = m_->windows.at(*it);
        if (matches(w.cls, w.title, class_name, title)) return *it;
    }
    return 0;
}

Lresult SimulatedDesktop::send_message_timeout(Hwnd window, unsigned message, Wparam wparam, Lparam lparam,
                                               unsigned flags, unsigned timeout_ms, std::uintptr_t* result) {
    // Failures are checked in this order: unknown window, hung Progman (ERROR_TIMEOUT), then
    // message_fault. Any other live window succeeds with *result set to 0.
    Lresult answer = 1;
    {
        std::lock_guard lock(mutex_);
        Model& m = *m_;
        m.log("SendMessageTimeoutW", window, message);
        // The record keeps the last error from before the call; its answer is filled in below.
        MessageRecord record{window, message, wparam, lparam, flags, timeout_ms, result != nullptr, m.error(), 0};
        if (!m.get(window)) {
            m.error() = ERROR_INVALID_WINDOW_HANDLE;
            answer = 0;
        } else if (window == m.explorer.progman && m.hung) {
            m.error() = ERROR_TIMEOUT;
            answer = 0;
        } else if (window == m.explorer.progman && m.message_fault != 0) {
            m.error() = m.message_fault;
            answer = 0;
        } else {
            // Each spawn message to Progman is counted, so spawn_layer may now create the layer;
            // queue_changes below then reports any shell window it moved.
            if (window == m.explorer.progman && message == kMsgSpawnWorker) {
                ++m.progman_messages;
                m.spawn_layer();
            }
            if (result) *result = 0;
        }
        record.answer = answer;
        sim::record(m.recording, m.messages, std::move(record));
        m.queue_changes();
    }
    deliver();
    return answer;
}

Hwnd SimulatedDesktop::set_parent(Hwnd child, Hwnd new_parent) {
    // Returns the previous parent on success, kDesktopWindow for a top-level window, and 0 on
    // failure. A new parent equal to the child or inside it fails with ERROR_INVALID_PARAMETER.
    // Styles are left untouched, so a window given a parent here without WS_CHILD still gets 0
    // from get_parent.
    Hwnd answer = 0;
    {
        std::lock_guard lock(mutex_);
        Model& m = *m_;
        m.log("SetParent", child, static_cast<std::int64_t>(new_parent));
        SetParentRecord record{child, new_parent, 0, m.error(), 0};
        if (new_parent == kDesktopWindow) new_parent = 0;
        Model::Win* w = m.get(child);
        if (!w || (new_parent != 0 && !m.get(new_parent))) {
            m.error() = ERROR_INVALID_WINDOW_HANDLE;
        } else if (new_parent == child || m.descendant_of(new_parent, child)) {
            m.error() = ERROR_INVALID_PARAMETER;
        } else {
            auto& fault = m.set_parent_fault;
            // A window with no DPI context counts as DPI-aware.
            bool aware = !w->context || !dpi_unaware(*w->context);
            // A fault hits only when the new parent is a real window. Example: with times 2 the
            // first two such calls fail and later ones succeed; with times -1 every one fails.
            bool hit = fault && new_parent != 0 && fault->times != 0 && (!fault->only_dpi_aware_windows || aware);
            Hwnd previous = w->parent == 0 ? kDesktopWindow : w->parent;
            if (hit) {
                if (fault->times > 0) --fault->times;
                // reparent_anyway makes the call move the window yet still return 0 with the
                // fault's error.
                if (fault->reparent_anyway) m.reparent(*w, new_parent);
                m.error() = fault->last_error;
            } else {
                m.reparent(*w, new_parent);
                answer = previous;
            }
        }
        record.answer = answer;
        record.last_error_after = m.error();
        sim::record(m.recording, m.set_parents, std::move(record));
        m.queue_changes();
    }
    deliver();
    return answer;
}

Hwnd SimulatedDesktop::get_parent(Hwnd window) {
    std::lock_guard lock(mutex_);
    m_->log("GetParent", window);
    const Model::Win* w = m_->get(window);
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    // A child answers its parent; a top-level window would answer its owner, which we do not model.
    if (w->parent != 0 && (w->style & WS_CHILD)) return w->parent;
    return 0;
}

LongPtr SimulatedDesktop::get_window_long_ptr(Hwnd window, int index) {
    std::lock_guard lock(mutex_);
    m_->log("GetWindowLongPtrW", window, index);
    const Model::Win* w = m_->get(window);
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    // Only GWL_STYLE and GWL_EXSTYLE are modelled; any other index fails with ERROR_INVALID_INDEX.
    if (index == GWL_STYLE) return w->style;
    if (index == GWL_EXSTYLE) return w->ex;
    m_->error() = ERROR_INVALID_INDEX;
    return 0;
}

LongPtr SimulatedDesktop::set_window_long_ptr(Hwnd window, int index, LongPtr value) {
    LongPtr previous = 0;
    {
        std::lock_guard lock(mutex_);
        m_->log("SetWindowLongPtrW", window, index);
        Model::Win* w = m_->get(window);
        if (!w) {
            m_->error() = ERROR_INVALID_WINDOW_HANDLE;
            return 0;
        }
        // The value is stored as given, so setting a style without WS_VISIBLE hides the window,
        // and queue_changes may notify its sink.
        if (index == GWL_STYLE) {
            previous = w->style;
            w->style = value;
        } else if (index == GWL_EXSTYLE) {
            previous = w->ex;
            w->ex = value;
        } else {
            m_->error() = ERROR_INVALID_INDEX;
            return 0;
        }
        m_->queue_changes();
    }
    deliver();
    return previous;
}

Bool SimulatedDesktop::set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, unsigned flags) {
    // Coordinates are relative to the parent's client origin, and negative sizes clamp to 0.
    // Example: rel (10,10,110,60) with SWP_NOSIZE, x=20 and y=30 gives (20,30,120,80).
    Bool answer = 1;
    {
        std::lock_guard lock(mutex_);
        Model& m = *m_;
        m.log("SetWindowPos", window, flags);
        Model::Win* w = m.get(window);
        Dword code = 0;
        if (!w) {
            m.error() = ERROR_INVALID_WINDOW_HANDLE;
            answer = 0;
        } else if (m.fault(FailingCall::SetWindowPos, window, &code)) {
            m.error() = code;
            answer = 0;
        } else {
            Rect r = w->rel;
            if (!(flags & SWP_NOMOVE)) r = offset(r, x - r.left, y - r.top);
            if (!(flags & SWP_NOSIZE)) {
                r.right = r.left + std::max(cx, 0);
                r.bottom = r.top + std::max(cy, 0);
            }
            w->rel = r;
            if (!(flags & SWP_NOZORDER)) {
                // The bottom value moves the window to the end; top, topmost and no-topmost move
                // it to the front. A sibling handle places it just after that sibling, and
                // anything else leaves the order as it is.
                if (insert_after == kHwndBottom)
                    m.insert_z(w->parent, window, true, 0);
                else if (insert_after == kHwndTop || insert_after == kHwndTopmost || insert_after == kHwndNoTopmost)
                    m.insert_z(w->parent, window, false, 0);
                else if (const Model::Win* after = m.get(insert_after); after && after->parent == w->parent)
                    m.insert_z(w->parent, window, false, insert_after);
            }
            if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
            // Hide is applied after show, so passing both flags leaves the window hidden.
            if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
        }
        record(m.recording, m.window_pos, WindowPosRecord{window, insert_after, x, y, cx, cy, flags, answer});
        m.queue_changes();
    }
    deliver();
    return answer;
}

Hrgn SimulatedDesktop::create_rect_rgn(int left, int top, int right, int bottom) {
    std::lock_guard lock(mutex_);
    m_->log("CreateRectRgn", 0, left);
    Hrgn h = m_->next_region;
    // Coordinates are normalized so left ≤ right and top ≤ bottom; for example (50,0,10,20) is
    // stored as (10,0,50,20).
    m_->next_region += 4;
    m_->regions[h] = {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
    return h;
}

int SimulatedDesktop::set_window_rgn(Hwnd window, Hrgn region, Bool redraw) {
    std::lock_guard lock(mutex_);
    Model& m = *m_;
    m.log("SetWindowRgn", window, static_cast<std::int64_t>(region));
    RegionRecord record{window, region, std::nullopt, redraw};
    Model::Win* w = m.get(window);
    // Region 0 removes the window's region. A known region is copied into the window and its
    // handle forgotten, so passing the same handle again fails with ERROR_INVALID_HANDLE. No
    // notification follows, because regions are not part of NativeState.
    int answer = 0;
    if (!w) {
        m.error() = ERROR_INVALID_WINDOW_HANDLE;
    } else if (region == 0) {
        w->region.reset();
        answer = 1;
    } else if (auto it = m.regions.find(region); it != m.regions.end()) {
        // The region now belongs to the system.
        w->region = it->second;
        record.rect = it->second;
        m.regions.erase(it);
        answer = 1;
    } else {
        m.error() = ERROR_INVALID_HANDLE;
    }
    sim::record(m.recording, m.region_calls, std::move(record));
    return answer;
}

Bool SimulatedDesktop::redraw_window(Hwnd window, const Rect* update, Hrgn region, unsigned flags) {
    std::lock_guard lock(mutex_);
    m_->log("RedrawWindow", window, flags);
    // The call is recorded before validation, so failed calls appear in redraw_calls as well.
    // Window 0 is accepted.
    record(m_->recording, m_->redraws, RedrawRecord{window, update ? std::optional<Rect>(*update) : std::nullopt, region, flags});
    if (window != 0 && !m_->get(window)) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    return 1;
}

Bool SimulatedDesktop::show_window(Hwnd window, int command) {
    Bool was_visible = 0;
    {
        std::lock_guard lock(mutex_);
        m_->log("ShowWindow", window, command);
        Model::Win* w = m_->get(window);
        if (!w) {
            m_->error() = ERROR_INVALID_WINDOW_HANDLE;
            return 0;
        }
        // Returns the earlier visibility. Any command other than SW_HIDE shows the window.
        was_visible = (w->style & WS_VISIBLE) ? 1 : 0;
        if (command == SW_HIDE)
            w->style &= ~WS_VISIBLE;
        else
            w->style |= WS_VISIBLE;
        m_->queue_changes();
    }
    deliver();
    return was_visible;
}

int SimulatedDesktop::get_class_name(Hwnd window, char16_t* buffer, int max_count) {
    std::lock_guard lock(mutex_);
    m_->log("GetClassNameW", window, max_count);
    const Model::Win* w = m_->get(window);
    Dword code = 0;
    // Checks run in this order: unknown window, injected fault, then a bad buffer.
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (m_->fault(FailingCall::GetClassName, window, &code)) {
        m_->error() = code;
        return 0;
    }
    if (!buffer || max_count <= 0) {
        m_->error() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // Example: the class u"WorkerW" with max_count 4 copies "Wor", writes a NUL and returns 3.
    int n = std::min(static_cast<int>(w->cls.size()), max_count - 1);
    std::copy_n(w->cls.begin(), n, buffer);
    buffer[n] = u'\0';
    return n;
}

Hwnd SimulatedDesktop::get_window(Hwnd window, unsigned command) {
    std::lock_guard lock(mutex_);
    m_->log("GetWindow", window, command);
    const Model::Win* w = m_->get(window);
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    // The first child in the list is the topmost child.
    if (command == GW_CHILD) return w->children.empty() ? 0 : w->children.front();
    // Owners are not modelled, so GW_OWNER always answers 0.
    if (command == GW_OWNER) return 0;
    // The sibling commands use the window's own sibling list: its parent's children, or the top
    // level.
    const auto& list = m_->siblings(w->parent);
    auto it = std::find(list.begin(), list.end(), window);
    switch (command) {
        case GW_HWNDFIRST: return list.front();
        case GW_HWNDLAST: return list.back();
        case GW_HWNDNEXT: return (it + 1) == list.end() ? 0 : *(it + 1);
        case GW_HWNDPREV: return it == list.begin() ? 0 : *(it - 1);
        default: m_->error() = ERROR_INVALID_PARAMETER; return 0;
    }
}

Bool SimulatedDesktop::is_window(Hwnd window) {
    std::lock_guard lock(mutex_);
    m_->log("IsWindow", window);
    return m_->get(window) ? 1 : 0;
}

Bool SimulatedDesktop::is_window_visible(Hwnd window) {
    std::lock_guard lock(mutex_);
    m_->log("IsWindowVisible", window);
    const Model::Win* w = m_->get(window);
    return w && m_->visible_chain(*w) ? 1 : 0;
}

Bool SimulatedDesktop::enum_windows(const EnumWindowsProc& callback) {
    // The snapshot is taken once, so windows created during enumeration are not visited and
    // windows destroyed meanwhile are skipped. A callback returning 0 ends the call with 0 and
    // leaves the last error unchanged.
    std::vector<Hwnd> snapshot;
    int fail_after;
    Dword fail_code;
    {
        std::lock_guard lock(mutex_);
        m_->log("EnumWindows");
        snapshot = m_->top;
        fail_after = m_->enum_fail_after;
        fail_code = m_->enum_fail_code;
    }
    // The callback runs without the lock, so it may call back into the model.
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // fail_after counts snapshot positions, including those of destroyed windows, and the call
        // fails even when the snapshot has fewer windows than fail_after.
        if (fail_after >= 0 && static_cast<int>(i) >= fail_after) break;
        {
            std::lock_guard lock(mutex_);
            if (!m_->get(snapshot[i])) continue;
        }
        if (!callback(snapshot[i])) return 0;
    }
    if (fail_after >= 0) {
        std::lock_guard lock(mutex_);
        m_->error() = fail_code;
        return 0;
    }
    return 1;
}

Bool SimulatedDesktop::get_window_rect(Hwnd window, Rect* rect) {
    std::lock_guard lock(mutex_);
    m_->log("GetWindowRect", window);
    const Model::Win* w = m_->get(window);
    Dword code = 0;
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (m_->fault(FailingCall::GetWindowRect, window, &code)) {
        m_->error() = code;
        return 0;
    }
    if (!rect) {
        m_->error() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    *rect = m_->screen_rect(*w);
    return 1;
}

Bool SimulatedDesktop::get_client_rect(Hwnd window, Rect* rect) {
    std::lock_guard lock(mutex_);
    m_->log("GetClientRect", window);
    const Model::Win* w = m_->get(window);
    Dword code = 0;
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (m_->fault(FailingCall::GetClientRect, window, &code)) {
        m_->error() = code;
        return 0;
    }
    if (!rect) {
        m_->error() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    *rect = {0, 0, std::max(0, width_of(w->rel) - w->inset.left - w->inset.right),
             std::max(0, height_of(w->rel) - w->inset.top - w->inset.bottom)};
    return 1;
}

Bool SimulatedDesktop::client_to_screen(Hwnd window, Point* point) {
    std::lock_guard lock(mutex_);
    m_->log("ClientToScreen", window);
    const Model::Win* w = m_->get(window);
    Dword code = 0;
    // A missing window is reported before a null point; the point is converted in place.
    if (!w || !point) {
        m_->error() = w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (m_->fault(FailingCall::ClientToScreen, window, &code)) {
        m_->error() = code;
        return 0;
    }
    Point origin = m_->client_origin(*w);
    point->x += origin.x;
    point->y += origin.y;
    return 1;
}

unsigned SimulatedDesktop::get_dpi_for_window(Hwnd window) {
    std::lock_guard lock(mutex_);
    m_->log("GetDpiForWindow", window);
    const Model::Win* w = m_->get(window);
    // Returns 0 for an unknown window, as no real DPI is 0.
    if (!w) {
        m_->error() = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    return m_->dpi_of(*w);
}

DpiContext SimulatedDesktop::set_thread_dpi_awareness_context(DpiContext context) {
    std::lock_guard lock(mutex_);
    m_->log("SetThreadDpiAwarenessContext", 0, context);
    // Only context values from -1 to -5 are accepted. A thread's first successful call reports
    // per-monitor aware v2 as the previous context.
    if (context > -1 || context < -5) {
        m_->error() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    auto [it, inserted] = m_->dpi_context.try_emplace(std::this_thread::get_id(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    DpiContext previous = it->second;
    it->second = context;
    return previous;
}

Hmonitor SimulatedDesktop::monitor_from_point(Point point, unsigned flags) {
    std::lock_guard lock(mutex_);
    m_->log("MonitorFromPoint", 0, flags);
    // A point is inside a monitor when it is within left/top and before right/bottom; the first
    // monitor containing it wins. Flags other than the two handled here give 0 for a point outside
    // every monitor.
    for (const auto& m : m_->monitors) {
        const Rect& r = m.spec.rect;
        if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) return m.handle;
    }
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        for (const auto& m : m_->monitors)
            if (m.spec.primary) return m.handle;
        return 0;
    }
    if (flags == MONITOR_DEFAULTTONEAREST) {
        const Model::Mon* m = m_->nearest_monitor(point);
        return m ? m->handle : 0;
    }
    return 0;
}

Bool SimulatedDesktop::get_monitor_info(Hmonitor monitor, MonitorInfo* info) {
    std::lock_guard lock(mutex_);
    m_->log("GetMonitorInfoW", 0, static_cast<std::int64_t>(monitor));
    // A cbSize below 40 is rejected. A fault set for monitor 0 fails every monitor. rcWork falls
    // back to the full monitor rect.
    if (!info || info->cbSize < 40) {
        m_->error() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (m_->monitor_info_faults.count(monitor) || m_->monitor_info_faults.count(0)) {
        m_->error() = ERROR_INVALID_MONITOR_HANDLE;
        return 0;
    }
    for (const auto& m : m_->monitors) {
        if (m.handle != monitor) continue;
        info->rcMonitor = m.spec.rect;
        info->rcWork = m.spec.work.value_or(m.spec.rect);
        info->dwFlags = m.spec.primary ? MONITORINFOF_PRIMARY : 0;
        return 1;
    }
    m_->error() = ERROR_INVALID_MONITOR_HANDLE;
    return 0;
}

void SimulatedDesktop::set_last_error(Dword code) {
    std::lock_guard lock(mutex_);
    m_->log("SetLastError", 0, code);
    m_->error() = code;
}

Dword SimulatedDesktop::get_last_error() {
    std::lock_guard lock(mutex_);
    m_->log("GetLastError");
    return m_->error();
}

Hresult SimulatedDesktop::dwm_get_window_attribute(Hwnd window, Dword attribute, void* value, Dword size) {
    std::lock_guard lock(mutex_);
    m_->log("DwmGetWindowAttribute", window, attribute);
    const Model::Win* w = m_->get(window);
    Dword code = 0;
    if (!w) return E_HANDLE;
    // Fault codes of 0x80000000 and above are returned as HRESULTs unchanged; smaller ones are
    // treated as Win32 codes and converted.
    if (m_->fault(FailingCall::DwmGetWindowAttribute, window, &code))
        return code >= 0x80000000u ? static_cast<Hresult>(code) : hresult_from_win32(code);
    // Only DWMWA_CLOAKED with a Dword-sized buffer is supported.
    if (attribute != DWMWA_CLOAKED || !value || size != sizeof(Dword)) return E_INVALIDARG;
    *static_cast<Dword*>(value) = w->cloaked;
    return S_OK;
}

Hresult SimulatedDesktop::sh_query_user_notification_state(int* state) {
    std::lock_guard lock(mutex_);
    m_->log("SHQueryUserNotificationState");
    // The injected fault is checked first, then the null pointer, then the lock.
    if (failed(m_->notification_fault)) return m_->notification_fault;
    if (!state) return E_INVALIDARG;
    *state = m_->locked ? QUNS_NOT_PRESENT : m_->notification_state;
    return S_OK;
}

// ---- NativeWindowHost ----

Hwnd SimulatedDesktop::register_window(const std::string& label, const Rect& frame, const Rect& client_inset,
                                       bool visible, shell::NativeWindowSink* sink) {
    // Builds a top-level shell window, plus a web view host child and render grandchild sized to
    // its client area; all three take this thread's DPI context. Nothing is queued: last_state is
    // set to the current state, so the sink hears only later changes. A nonzero inset makes the
    // window framed.
    std::lock_guard lock(mutex_);
    Model& m = *m_;
    DpiContext context = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
    if (auto it = m.dpi_context.find(std::this_thread::get_id()); it != m.dpi_context.end()) context = it->second;
    bool framed = client_inset != Rect{};

    WindowOptions o;
    o.class_name = kShellWindowClass;
    o.title = utf8_to_utf16(label);
    o.rect = frame;
    o.client_inset = client_inset;
    o.style = framed ? (WS_CAPTION | WS_THICKFRAME) : WS_POPUP;
    o.visible = visible;
    Hwnd h = m.create(o);
    Rect client{0, 0, std::max(0, width_of(frame) - client_inset.left - client_inset.right),
                std::max(0, height_of(frame) - client_inset.top - client_inset.bottom)};
    // The web view's own host windows, which the wallpaper attach stretches over the monitor.
    WindowOptions host;
    host.class_name = kWebViewHostClass;
    host.parent = h;
    host.rect = client;
    host.style = WS_CHILD;
    Hwnd host_window = m.create(host);
    WindowOptions render = host;
    render.class_name = kWebViewRenderClass;
    render.parent = host_window;
    Hwnd render_window = m.create(render);
    for (Hwnd x : {h, host_window, render_window}) m.windows.at(x).context = context;

    Model::Win& w = m.windows.at(h);
    w.label = label;
    w.sink = sink;
    // A new top-level window is never inside the desktop layer, hence false.
    w.last_state = NativeState{m.screen_rect(w), m.visible_chain(w), false};
    return h;
}

void SimulatedDesktop::update_window(Hwnd window, const Rect& frame, bool visible) {
    {
        std::lock_guard lock(mutex_);
        Model& m = *m_;
        Model::Win* w = m.get(window);
        // Only shell windows are updated. frame is in screen coordinates and is converted to the
        // parent's client coordinates; for example, a parent client origin of (100,50) and a frame
        // left of 300 give a rel left of 200.
        if (!w || !w->sink) return;
        if (w->parent == 0) {
            w->rel = frame;
        } else {
            Point origin = m.client_origin(m.windows.at(w->parent));
            w->rel = offset(frame, -origin.x, -origin.y);
        }
        w->style = (w->style & ~WS_VISIBLE) | (visible ? WS_VISIBLE : 0);
        // The real window is already there; its sink need not hear of it again.
        w->last_state = NativeState{m.screen_rect(*w), m.visible_chain(*w), m.in_desktop_layer(*w)};
        // last_state is already current, so this queues nothing for this window, only for other
        // shell windows whose state changed.
        m.queue_changes();
    }
    deliver();
}

void SimulatedDesktop::unregister_window(Hwnd window) {
    // Destroys the window and its children and drops their pending notifications, then waits while
    // another thread is inside this sink's callback. A thread that is itself delivering for this
    // desktop does not wait, since the call in flight may be its own caller.
    std::unique_lock lock(mutex_);
    Model& m = *m_;
    Model::Win* w = m.get(window);
    if (!w) return;
    shell::NativeWindowSink* sink = w->sink;
    m.destroy(window);
    // The sink may be freed once we return: wait for a delivery to it on another thread.
    if (sink && t_delivering_for != this)
        m.delivered.wait(lock, [&] { return m.in_flight != sink; });
}

}  // namespace ori::win32::sim
