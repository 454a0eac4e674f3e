// Other programs' top-level windows, read from the X server in one pipelined batch.
#include "platform/win32/x11/x11_windows.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace ori::win32::x11 {

namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE

// A reply that frees itself.
template <class T>
struct Reply {
    T* value = nullptr;
    Reply() = default;
    explicit Reply(T* v) : value(v) {}
    Reply(Reply&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Reply() { std::free(value); }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

template <class T>
Reply<T> take(T* reply, xcb_generic_error_t* error) {
    std::free(error);  // a window that went away meanwhile answers BadWindow
    return Reply<T>(reply);
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    return take(xcb_get_property_reply(c, cookie, &error), error);
}

// The 32-bit items of a property, or nothing when it is absent or of another format.
std::vector<std::uint32_t> cardinals(const Reply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 32 || reply->type == XCB_NONE) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
    int count = xcb_get_property_value_length(reply.value) / 4;
    return std::vector<std::uint32_t>(data, data + std::max(count, 0));
}

std::string bytes_of(const Reply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 8 || reply->type == XCB_NONE) return {};
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.value));
    return std::string(data, static_cast<std::size_t>(std::max(xcb_get_property_value_length(reply.value), 0)));
}

// Latin-1 (the STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

struct X11Windows::Atoms {
    xcb_atom_t supporting_wm_check, client_list_stacking, current_desktop, wm_state_ewmh, state_hidden, wm_desktop,
        frame_extents, window_type, type_normal, type_dialog, wm_pid, utf8_string, wm_state;
};

struct X11Windows::Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t net_state, desktop, wm_class, extents, type, pid, machine, wm_state;
};

Result<std::unique_ptr<X11Windows>> X11Windows::connect(const char* display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display, &screen_number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return fail(fmt::format("无法连接 X 服务器 {}", display ? display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")));
    }
    std::unique_ptr<X11Windows> self(new X11Windows);
    self->connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    self->root_ = it.data->root;

    static constexpr std::array<const char*, 13> kNames = {
        "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_CURRENT_DESKTOP", "_NET_WM_STATE",
        "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP", "_NET_FRAME_EXTENTS", "_NET_WM_WINDOW_TYPE",
        "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_PID", "UTF8_STRING", "WM_STATE"};
    std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
    std::array<xcb_atom_t, kNames.size()> atoms{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_intern_atom_reply_t> reply = take(xcb_intern_atom_reply(c, cookies[i], &error), error);
        if (!reply) return fail("无法读取 X 服务器的窗口属性名");
        atoms[i] = reply->atom;
    }
    self->atoms_ = std::make_unique<Atoms>(Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6],
                                                 atoms[7], atoms[8], atoms[9], atoms[10], atoms[11], atoms[12]});
    // Changes of the window manager's lists and of the frames (children of the root window).
    const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, self->root_, XCB_CW_EVENT_MASK, &root_events);
    xcb_flush(c);
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) self->hostname_ = host;
    self->pid_ = static_cast<std::uint32_t>(::getpid());
    return self;
}

X11Windows::~X11Windows() {
    if (connection_) xcb_disconnect(connection_);
}

bool X11Windows::window_manager_seen() const {
    std::lock_guard lock(mutex_);
    return wm_seen_;
}

unsigned long X11Windows::readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
}

bool X11Windows::changed_since_last_reading() {
    // Reads what the server has sent meanwhile, without waiting. An event carries the number of
    // the last request the server had handled when it happened.
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if (event->full_sequence - last_first_request_ < 0x80000000u) changed = true;
        std::free(event);
    }
    return changed;
}

Result<std::vector<ForeignWindow>> X11Windows::snapshot() {
    std::lock_guard lock(mutex_);
    if (xcb_connection_has_error(connection_)) return fail("与 X 服务器的连接已断开");
    if (last_ && !changed_since_last_reading() && reuses_ < kMaxReuse) {
        ++reuses_;
        return *last_;
    }
    auto reading = read();
    if (reading) {
        last_ = *reading;
        reuses_ = 0;
    } else {
        last_.reset();
    }
    return reading;
}

Result<std::vector<ForeignWindow>> X11Windows::read() {
    xcb_connection_t* c = connection_;
    const Atoms& a = *atoms_;
    ++readings_;

    // First round trip: the window manager's check window and lists, and the plain tree.
    auto check_cookie = xcb_get_property(c, 0, root_, a.supporting_wm_check, XCB_ATOM_WINDOW, 0, 1);
    last_first_request_ = check_cookie.sequence;
    auto stacking_cookie = xcb_get_property(c, 0, root_, a.client_list_stacking, XCB_ATOM_WINDOW, 0, 1u << 16);
    auto desktop_cookie = xcb_get_property(c, 0, root_, a.current_desktop, XCB_ATOM_CARDINAL, 0, 1);
    auto tree_cookie = xcb_query_tree(c, root_);
    auto check = cardinals(property_reply(c, check_cookie));
    auto stacking_reply = property_reply(c, stacking_cookie);
    // A window manager with no client yet keeps the list, empty.
    const bool has_stacking = stacking_reply && stacking_reply->type != XCB_NONE;
    auto stacking = cardinals(stacking_reply);
    auto desktop = cardinals(property_reply(c, desktop_cookie));
    xcb_generic_error_t* tree_error = nullptr;
    Reply<xcb_query_tree_reply_t> tree = take(xcb_query_tree_reply(c, tree_cookie, &tree_error), tree_error);
    std::vector<std::uint32_t> children;
    if (tree) {
        const xcb_window_t* list = xcb_query_tree_children(tree.value);
        children.assign(list, list + xcb_query_tree_children_length(tree.value));
    }
    if (xcb_connection_has_error(c)) return fail("与 X 服务器的连接已断开");

    // A window manager that died leaves its properties behind: its check window must still
    // name itself. That request rides along with the window requests of the second round trip.
    std::optional<xcb_get_property_cookie_t> alive_cookie;
    if (!check.empty()) {
        // Its destruction is the window manager's end.
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, check[0], XCB_CW_EVENT_MASK, &events);
        alive_cookie = xcb_get_property(c, 0, check[0], a.supporting_wm_check, XCB_ATOM_WINDOW, 0, 1);
    }
    const bool claims_wm = !check.empty() && has_stacking;
    std::optional<std::uint32_t> current;
    if (!desktop.empty()) current = desktop[0];
    // With a window manager, its client list holds the managed windows; override-redirect
    // windows (full-screen games, screen lockers, menus) bypass it and stay children of the root.
    std::vector<ForeignWindow> windows = claims_wm ? collect(stacking, children, check[0], current)
                                                   : collect(children, {}, std::nullopt, current);
    bool alive = false;
    if (alive_cookie) {
        auto self_check = cardinals(property_reply(c, *alive_cookie));
        alive = !self_check.empty() && self_check[0] == check[0];
    }
    if (claims_wm && !alive) windows = collect(children, {}, std::nullopt, std::nullopt);
    wm_seen_ = claims_wm && alive;
    if (xcb_connection_has_error(c)) return fail("与 X 服务器的连接已断开");
    return windows;
}

std::unordered_set<std::uint32_t> X11Windows::frames_holding(const std::vector<std::uint32_t>& clients) {
    xcb_connection_t* c = connection_;
    std::unordered_set<std::uint32_t> frames;
    std::vector<std::uint32_t> level = clients;
    // One round trip per level of nesting: a client, the frame's inner windows, the frame.
    for (int depth = 0; depth < kMaxFrameDepth && !level.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        cookies.reserve(level.size());
        for (std::uint32_t w : level) cookies.push_back(xcb_query_tree(c, w));
        std::vector<std::uint32_t> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            xcb_generic_error_t* error = nullptr;
            auto tree = take(xcb_query_tree_reply(c, cookies[i], &error), error);
            if (!tree || tree->parent == XCB_NONE) continue;
            if (tree->parent == root_) {
                if (depth > 0) frames.insert(level[i]);  // a client that is a child of the root has no frame
            } else if (std::find(next.begin(), next.end(), tree->parent) == next.end()) {
                next.push_back(tree->parent);
            }
        }
        level = std::move(next);
    }
    return frames;
}

std::vector<ForeignWindow> X11Windows::collect(const std::vector<std::uint32_t>& managed,
                                               const std::vector<std::uint32_t>& override_redirect_candidates,
                                               std::optional<std::uint32_t> wm_check,
                                               std::optional<std::uint32_t> current_desktop) {
    xcb_connection_t* c = connection_;
    const Atoms& a = *atoms_;
    const bool with_wm = wm_check.has_value();
    // Window ids carry the X client that made them in the bits outside the server's mask: the
    // window manager's own windows (frames of IceWM or fluxbox among them, which are
    // override-redirect) share them with its check window.
    const std::uint32_t client_bits = ~xcb_get_setup(c)->resource_id_mask;
    auto of_window_manager = [&](std::uint32_t w) { return with_wm && (w & client_bits) == (*wm_check & client_bits); };
    // Both lists bottom to top; the candidates' requests ride in the same batch.
    std::vector<std::uint32_t> bottom_to_top = managed;
    bottom_to_top.insert(bottom_to_top.end(), override_redirect_candidates.begin(), override_redirect_candidates.end());
    std::vector<Pending> pending;
    pending.reserve(bottom_to_top.size());
    // Told of later changes first, so that none falls between the reading and the request.
    const std::uint32_t window_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    for (std::size_t i = 0; i < bottom_to_top.size(); ++i) {
        const std::uint32_t w = bottom_to_top[i];
        // A candidate's own changes matter only once it is known to be override-redirect; its
        // mapping, moves and restacking come in through the root window's events meanwhile.
        if (i < managed.size()) xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &window_events);
        Pending p;
        p.attributes = xcb_get_window_attributes(c, w);
        p.geometry = xcb_get_geometry(c, w);
        p.origin = xcb_translate_coordinates(c, w, root_, 0, 0);
        p.net_state = xcb_get_property(c, 0, w, a.wm_state_ewmh, XCB_ATOM_ATOM, 0, 32);
        p.desktop = xcb_get_property(c, 0, w, a.wm_desktop, XCB_ATOM_CARDINAL, 0, 1);
        p.wm_class = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
        p.extents = xcb_get_property(c, 0, w, a.frame_extents, XCB_ATOM_CARDINAL, 0, 4);
        p.type = xcb_get_property(c, 0, w, a.window_type, XCB_ATOM_ATOM, 0, 16);
        p.pid = xcb_get_property(c, 0, w, a.wm_pid, XCB_ATOM_CARDINAL, 0, 1);
        p.machine = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
        p.wm_state = xcb_get_property(c, 0, w, a.wm_state, a.wm_state, 0, 2);
        pending.push_back(p);
    }
    xcb_flush(c);

    std::vector<ForeignWindow> out;      // managed windows, bottom to top
    std::vector<ForeignWindow> on_top;   // override-redirect windows, bottom to top
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const bool candidate = i >= managed.size();
        const Pending& p = pending[i];
        xcb_generic_error_t* error = nullptr;
        auto attributes = take(xcb_get_window_attributes_reply(c, p.attributes, &error), error);
        error = nullptr;
        auto geometry = take(xcb_get_geometry_reply(c, p.geometry, &error), error);
        error = nullptr;
        auto origin = take(xcb_translate_coordinates_reply(c, p.origin, &error), error);
        auto net_state = cardinals(property_reply(c, p.net_state));
        auto desktop = cardinals(property_reply(c, p.desktop));
        auto class_reply = property_reply(c, p.wm_class);
        const bool class_utf8 = class_reply && class_reply->type == a.utf8_string;
        std::string wm_class_raw = bytes_of(class_reply);
        auto extents = cardinals(property_reply(c, p.extents));
        auto type = cardinals(property_reply(c, p.type));
        auto pid = cardinals(property_reply(c, p.pid));
        std::string machine = bytes_of(property_reply(c, p.machine));
        auto wm_state = cardinals(property_reply(c, p.wm_state));

        // Gone meanwhile, or an input-only window that nobody sees.
        if (!attributes || !geometry || !origin || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        // Of the root's other children only mapped override-redirect ones: the rest are the
        // window manager's frames and windows of its own.
        if (candidate && (!attributes->override_redirect || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                          of_window_manager(bottom_to_top[i])))
            continue;
        if (candidate) xcb_change_window_attributes(c, bottom_to_top[i], XCB_CW_EVENT_MASK, &window_events);
        while (!machine.empty() && machine.back() == '\0') machine.pop_back();
        if (!pid.empty() && pid[0] == pid_ && (machine.empty() || machine == hostname_)) {
            // This program's own window: its changes do not concern the reading.
            const std::uint32_t none = 0;
            xcb_change_window_attributes(c, bottom_to_top[i], XCB_CW_EVENT_MASK, &none);
            continue;
        }

        ForeignWindow f;
        f.xid = bottom_to_top[i];
        const bool framed = with_wm && !candidate;
        const std::int64_t border = geometry->border_width;
        const std::int64_t x = origin->dst_x, y = origin->dst_y;
        f.client = {clamp32(x), clamp32(y), clamp32(x + geometry->width), clamp32(y + geometry->height)};
        std::int64_t left = border, right = border, top = border, bottom = border;
        // What a window manager wrote stays on its windows after it is gone; only a running one
        // frames, minimises and keeps workspaces.
        if (framed && extents.size() == 4) {
            left += extents[0];
            right += extents[1];
            top += extents[2];
            bottom += extents[3];
        }
        f.frame = {clamp32(x - left), clamp32(y - top), clamp32(x + geometry->width + right),
                   clamp32(y + geometry->height + bottom)};
        f.other_workspace = framed && current_desktop && !desktop.empty() && desktop[0] != kAllDesktops &&
                            desktop[0] != *current_desktop;
        // A window manager may unmap the windows of other workspaces and mark them iconic, as it
        // does for minimised ones; only _NET_WM_STATE_HIDDEN tells the two apart then.
        const bool hidden = std::find(net_state.begin(), net_state.end(), a.state_hidden) != net_state.end();
        const bool iconic = !wm_state.empty() && wm_state[0] == kIconicState;
        f.mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED || (f.other_workspace && !hidden);
        f.minimised = framed && (hidden || (iconic && !f.other_workspace));
        f.auxiliary = !type.empty() && type[0] != a.type_normal && type[0] != a.type_dialog;
        // WM_CLASS is "instance\0class\0"; the class names the program.
        std::size_t split = wm_class_raw.find('\0');
        std::string cls = split == std::string::npos ? wm_class_raw : wm_class_raw.substr(split + 1);
        if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        if (cls.empty() && split != std::string::npos) cls = wm_class_raw.substr(0, split);
        f.class_name = class_utf8 ? cls : latin1_to_utf8(cls);
        (candidate ? on_top : out).push_back(std::move(f));
    }
    // A frame made by another client of the window manager's still holds a managed window,
    // which is judged in its place.
    if (with_wm && !on_top.empty()) {
        const auto frames = frames_holding(managed);
        std::erase_if(on_top, [&](const ForeignWindow& f) { return frames.count(f.xid) > 0; });
    }
    // Topmost first: override-redirect windows lie above everything the window manager stacks.
    out.insert(out.end(), on_top.begin(), on_top.end());
    std::reverse(out.begin(), out.end());
    xcb_flush(c);
    return out;
}

}  // namespace ori::win32::x11
