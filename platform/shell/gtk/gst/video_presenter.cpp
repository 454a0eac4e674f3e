/*
 * Shows a GStreamer sink's frames directly in a child X window laid over a given parent, instead
 * of in the engine's own painting. present_in_window blocks the engine's "repaint-requested"
 * handler and connects its own, so each frame on the streaming thread reaches on_frame. on_frame
 * scales and turns the frame into the back one of two MIT-SHM segments and puts it into the child
 * window. A second thread reads X events to follow the parent's size, repaint on expose and notice
 * errors, and it shares the window state with the streaming thread under mutex_. The engine still
 * gets selected frames, and once drawing here fails it gets every frame; stop_presenting undoes
 * the hooks and the X side.
 */
#include "platform/shell/gtk/gst/video_presenter.h"

#include <gst/video/video.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/gtk/gst/cover_plan.h"

// Initialised once in present_in_window, before any of this code logs.
GST_DEBUG_CATEGORY_STATIC(ori_video_debug);
#define GST_CAT_DEFAULT ori_video_debug

namespace ori::shell::video {

// Only the exact value "1" turns it on; unset or any other value leaves it off.
bool direct_video_wanted() {
    const char* value = std::getenv(kDirectVideoEnv);
    return value && std::strcmp(value, "1") == 0;
}

namespace {

// Set while a frame is handed to the engine by a second emission of its signal, which our own
// handler, connected after the engine's, sees as well.
thread_local bool handing_to_engine = false;

// One shared-memory picture of the window's size, in the X server's 32-bit pixel layout.
struct Segment {
    // This process's mapping of the segment; null when none is attached.
    std::uint8_t* data = nullptr;
    // Bytes mapped; a segment is reused while it is at least width_ * height_ * 4.
    std::size_t size = 0;
    // The MIT-SHM segment id on this X connection.
    std::uint32_t id = 0;
    int width = 0, height = 0;  // of the picture in it now
};

}  // namespace

// Held by shared_ptr, and each signal handler and the pad probe own their own copy, so the object
// outlives the caller's pointer until GLib frees those copies. open must succeed before hook, and
// close may be called again without effect.
class Presenter {
public:
    ~Presenter();
    bool open(GstElement* sink, std::uint32_t parent);
    void hook(const std::shared_ptr<Presenter>& self, guint signal, gulong engine_handler);
    void close();
    void on_frame(GstSample* sample);
    void on_sink_event(GstEvent* event);
    void on_repaint_cancelled() { cancels_.fetch_add(1); }

private:
    bool query_parent();
    bool ensure_window_locked();
    bool make_segment_locked(Segment& segment, std::size_t size);
    void drop_segment_locked(Segment& segment);
    bool draw_locked(GstSample* sample, bool again);
    bool render(const GstVideoFrame& frame, Segment& segment);
    void put_locked(const Segment& segment);
    void sync_locked();
    void break_locked(const char* why);
    void event_loop();
    void handle_event(const xcb_generic_event_t* event);
    void hand_to_engine(GstSample* sample);
    void release_to_engine(GstSample* sample);
    bool steady_playing() const;
    bool going_down() const;
    void wake_events();

    xcb_connection_t* conn_ = nullptr;
    std::uint32_t parent_ = 0;
    std::uint32_t visual_ = 0;
    std::uint8_t depth_ = 0;
    // True for MIT-SHM 1.2 or later, where segments are memfds passed to the server; otherwise
    // SysV shared memory is used, and drop_segment_locked undoes whichever was made.
    bool shm_fd_passing_ = false;

    // What the streaming thread and the X event thread share.
    std::mutex mutex_;
    // Once set, nothing draws and no event is handled again.
    bool closed_ = false;
    std::uint32_t window_ = 0, gc_ = 0;
    bool mapped_ = false;
    int width_ = 0, height_ = 0;  // the parent window's, and so the child's
    Segment segments_[2];
    int front_ = -1;  // the segment on screen
    GstSample* last_ = nullptr;  // the frame on screen, drawn again at a new window size
    // Kept across frames; sws_getCachedContext reuses it while sizes and formats stay the same.
    SwsContext* scaler_ = nullptr;
    // Scratch for the scaled but not yet turned picture.
    std::vector<std::uint8_t> unturned_;

    // Written from tag events on the streaming thread and read in render.
    std::atomic<Orientation> orientation_{Orientation::Rotate0};
    // Set once showing here is given up; from then on frames go to the engine.
    std::atomic<bool> broken_{false};
    std::atomic<bool> released_{false};  // the engine's handler runs again for good
    // Tells the event thread to leave its loop at its next wake-up.
    std::atomic<bool> stopping_{false};
    // How often the sink has let go of its streaming thread (see on_frame).
    std::atomic<unsigned> cancels_{0};
    // An eventfd that wakes the event thread out of poll.
    int wake_ = -1;
    std::thread events_;

    // The engine's sink and its signal; streaming thread, apart from hook and close.
    GstElement* sink_ = nullptr;
    guint signal_ = 0;
    gulong engine_handler_ = 0, own_handler_ = 0, cancel_handler_ = 0;
    GstPad* sink_pad_ = nullptr;
    gulong event_probe_ = 0;
    GstCaps* engine_caps_ = nullptr;  // of the last frame the engine was given
};

namespace {

// Ignores the extra emission that hand_to_engine makes for the engine, and null samples.
void on_repaint_requested(GstElement*, GstSample* sample, gpointer data) {
    if (handing_to_engine || !sample) return;
    (*static_cast<std::shared_ptr<Presenter>*>(data))->on_frame(sample);
}

void on_sink_cancelled(GstElement*, gpointer data) {
    (*static_cast<std::shared_ptr<Presenter>*>(data))->on_repaint_cancelled();
}

GstPadProbeReturn on_sink_pad_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info))
        (*static_cast<std::shared_ptr<Presenter>*>(data))->on_sink_event(event);
    return GST_PAD_PROBE_OK;
}

// The destroy notify for each shared_ptr copy handed to GLib; the probe variant has
// GDestroyNotify's one-argument shape.
void free_presenter_ref(gpointer data, GClosure* = nullptr) { delete static_cast<std::shared_ptr<Presenter>*>(data); }
void free_presenter_ref_probe(gpointer data) { free_presenter_ref(data); }

// Searches every screen and depth for the visual id and reports the depth it is listed under, or
// null when the server lists no such visual.
const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, std::uint32_t id, std::uint8_t* depth) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens))
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == id) {
                    *depth = depths.data->depth;
                    return visuals.data;
                }
    return nullptr;
}

// The bits per pixel the server uses for images of that depth, or 0 when it lists none.
int bits_per_pixel(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    return 0;
}

}  // namespace

// close runs first because it still uses sink_ to disconnect handlers; the references are dropped
// after it.
Presenter::~Presenter() {
    close();
    if (sink_pad_) gst_object_unref(sink_pad_);
    if (sink_) gst_object_unref(sink_);
    if (engine_caps_) gst_caps_unref(engine_caps_);
}

// The sink reference is taken even on failure and dropped by the destructor. Fails without an X
// server, without MIT-SHM, or with an unusable parent window. The event thread starts only after
// everything else has worked.
bool Presenter::open(GstElement* sink, std::uint32_t parent) {
    sink_ = GST_ELEMENT(gst_object_ref(sink));
    parent_ = parent;
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) {
        GST_INFO("no X server to show the video on");
        return false;
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (!shm || !shm->present) {
        GST_INFO("the X server has no MIT-SHM");
        return false;
    }
    if (auto* version = xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr)) {
        // Example: version 1.1 gives false, while 1.2 or 2.0 gives true; a failed query leaves
        // SysV segments in use.
        shm_fd_passing_ = version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);
        std::free(version);
    }
    if (!query_parent()) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    events_ = std::thread([this] { event_loop(); });
    return true;
}

// The child window and every segment copy the parent's size, depth and visual. render writes BGRx
// bytes straight into segments, so any other pixel layout is refused here.
bool Presenter::query_parent() {
    auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, parent_), nullptr);
    auto* attributes = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, parent_), nullptr);
    bool ok = geometry && attributes;
    if (ok) {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        std::uint8_t depth = 0;
        const xcb_visualtype_t* visual = find_visual(setup, attributes->visual, &depth);
        // Pixels as the frames come: blue, green, red and a spare byte, in memory order.
        ok = visual && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && depth == 24 && geometry->depth == 24 &&
             visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
             bits_per_pixel(setup, 24) == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        if (!ok) GST_INFO("the window's visual is not 24-bit true colour in 32-bit pixels");
        visual_ = attributes->visual;
        depth_ = geometry->depth;
        width_ = geometry->width;
        height_ = geometry->height;
    } else {
        GST_INFO("window 0x%x is not there", parent_);
    }
    std::free(geometry);
    std::free(attributes);
    if (!ok) return false;
    // Its size follows the monitor; the child follows it.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // StructureNotify on the parent brings the ConfigureNotify and DestroyNotify events that
    // handle_event follows. The flush sends this request before the event thread polls.
    xcb_change_window_attributes(conn_, parent_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    return true;
}

// Blocks the engine's handler so the engine sees frames only through hand_to_engine or
// release_to_engine. The handlers and the probe each own a shared_ptr copy that GLib frees when
// they are removed. "repaint-cancelled" is optional; without it cancels_ never changes.
void Presenter::hook(const std::shared_ptr<Presenter>& self, guint signal, gulong engine_handler) {
    signal_ = signal;
    engine_handler_ = engine_handler;
    g_signal_handler_block(sink_, engine_handler_);
    own_handler_ = g_signal_connect_data(sink_, "repaint-requested", G_CALLBACK(on_repaint_requested),
                                         new std::shared_ptr<Presenter>(self), free_presenter_ref, GConnectFlags(0));
    if (g_signal_lookup("repaint-cancelled", G_OBJECT_TYPE(sink_)))
        cancel_handler_ = g_signal_connect_data(sink_, "repaint-cancelled", G_CALLBACK(on_sink_cancelled),
                                                new std::shared_ptr<Presenter>(self), free_presenter_ref,
                                                GConnectFlags(0));
    sink_pad_ = gst_element_get_static_pad(sink_, "sink");
    if (sink_pad_)
        event_probe_ = gst_pad_add_probe(sink_pad_, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_sink_pad_event,
                                         new std::shared_ptr<Presenter>(self), free_presenter_ref_probe);
}

// The order matters. Handlers and the probe go first so no new frame or event call arrives. The
// engine's handler is then unblocked once, with released_ guarding against doing it twice. The
// event thread is joined before the connection it reads is closed.
void Presenter::close() {
    if (own_handler_) {
        if (g_signal_handler_is_connected(sink_, own_handler_)) g_signal_handler_disconnect(sink_, own_handler_);
        own_handler_ = 0;
    }
    if (cancel_handler_) {
        if (g_signal_handler_is_connected(sink_, cancel_handler_)) g_signal_handler_disconnect(sink_, cancel_handler_);
        cancel_handler_ = 0;
    }
    if (engine_handler_ && !released_.exchange(true) && g_signal_handler_is_connected(sink_, engine_handler_))
        g_signal_handler_unblock(sink_, engine_handler_);
    if (event_probe_) {
        gst_pad_remove_probe(sink_pad_, event_probe_);
        event_probe_ = 0;
    }
    if (events_.joinable()) {
        stopping_ = true;
        wake_events();
        events_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (conn_) {
        if (!xcb_connection_has_error(conn_)) {
            if (window_) xcb_destroy_window(conn_, window_);
            if (gc_) xcb_free_gc(conn_, gc_);
            // Waits for the server to handle the destroy and the free before the segments are
            // detached and unmapped.
            sync_locked();
        }
        for (Segment& segment : segments_) drop_segment_locked(segment);
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }
    window_ = gc_ = 0;
    if (last_) gst_sample_unref(last_);
    last_ = nullptr;
    if (scaler_) sws_freeContext(scaler_);
    scaler_ = nullptr;
}

// ---- frames, on the streaming thread ----

bool Presenter::steady_playing() const {
    GST_OBJECT_LOCK(sink_);
    const bool playing = GST_STATE(sink_) == GST_STATE_PLAYING && GST_STATE_PENDING(sink_) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(sink_);
    return playing;
}

// Being paused or stopped: the thread doing it waits for this streaming thread.
bool Presenter::going_down() const {
    // Example: PLAYING with target PAUSED and a change pending gives true; PAUSED going to PLAYING
    // gives false because the target is higher.
    GST_OBJECT_LOCK(sink_);
    const bool down = GST_STATE_PENDING(sink_) != GST_STATE_VOID_PENDING && GST_STATE_TARGET(sink_) < GST_STATE(sink_);
    GST_OBJECT_UNLOCK(sink_);
    return down;
}

// A frame handed to the engine blocks this streaming thread until the engine's main thread has
// drawn it, while the sink holds its preroll lock. A pause, a stop or a flush on that main thread
// first lets go of a waiting frame (the sink's "repaint-cancelled"), then waits for that lock: a
// frame handed over after that letting-go waits for a main thread that waits for it, and the
// page and its video freeze for good. So the engine gets only the frames it needs to know the
// video (the first, a new format, one this window could not show), and none while the sink is
// being paused or stopped or has let go since this frame came: the next frame brings it.
void Presenter::on_frame(GstSample* sample) {
    // After the release the engine's own handler gets every frame, so this handler steps aside.
    if (released_) return;
    // Read before drawing, so a cancel that comes while drawing shows in the comparison below.
    const unsigned cancels = cancels_.load();
    GstCaps* caps = gst_sample_get_caps(sample);
    // Names why the engine must see this frame: it has had none yet, or these caps differ from the
    // ones it last got.
    const char* why = !engine_caps_ ? "the first" : !caps || !gst_caps_is_equal(caps, engine_caps_) ? "a new format" : nullptr;
    bool shown = false;
    if (!broken_) {
        std::lock_guard lock(mutex_);
        shown = !closed_ && draw_locked(sample, false);
    }
    // Lets the event thread take events that this thread queued while it waited for X replies.
    wake_events();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    if (!steady_playing()) GST_DEBUG("a frame at %" GST_TIME_FORMAT " while paused or prerolling", GST_TIME_ARGS(pts));
    // Shown here with nothing new for the engine, so the engine does not see this frame.
    if (!broken_ && !why && shown) return;
    if (going_down() || cancels_.load() != cancels) {
        GST_DEBUG("the engine does not get the frame at %" GST_TIME_FORMAT ": the sink is pausing, stopping or flushing",
                  GST_TIME_ARGS(pts));
        return;
    }
    // Drawing here has stopped for good, so the engine takes over from this frame on.
    if (broken_) {
        release_to_engine(sample);
    } else {
        GST_DEBUG("the engine gets a frame at %" GST_TIME_FORMAT " too: %s", GST_TIME_ARGS(pts),
                  why ? why : "not shown here");
        hand_to_engine(sample);
    }
}

// Records the caps the engine now knows, then unblocks its handler for one emission.
// handing_to_engine keeps our own handler out of that emission, and the block afterwards sends
// later frames back through on_frame.
void Presenter::hand_to_engine(GstSample* sample) {
    if (GstCaps* caps = gst_sample_get_caps(sample)) gst_caps_replace(&engine_caps_, caps);
    if (!g_signal_handler_is_connected(sink_, engine_handler_)) return;
    handing_to_engine = true;
    g_signal_handler_unblock(sink_, engine_handler_);
    g_signal_emit(sink_, signal_, 0, sample);
    g_signal_handler_block(sink_, engine_handler_);
    handing_to_engine = false;
}

// From now on the engine paints every frame itself, starting with this one.
void Presenter::release_to_engine(GstSample* sample) {
    // released_ lets this happen once; the engine's handler then stays unblocked, and close does
    // not unblock it a second time.
    if (released_.exchange(true) || !g_signal_handler_is_connected(sink_, engine_handler_)) return;
    g_signal_handler_unblock(sink_, engine_handler_);
    handing_to_engine = true;
    g_signal_emit(sink_, signal_, 0, sample);
    handing_to_engine = false;
}

// Only tag events matter. An image-orientation tag sets the turn for the frames that follow, and
// stream-scope tags without one reset it; global tags without one leave it unchanged.
void Presenter::on_sink_event(GstEvent* event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_TAG) return;
    GstTagList* tags = nullptr;
    gst_event_parse_tag(event, &tags);
    gchar* text = nullptr;
    if (tags && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &text)) {
        orientation_ = orientation_from_tag(text);
        g_free(text);
    } else if (tags && gst_tag_list_get_scope(tags) == GST_TAG_SCOPE_STREAM) {
        // The stream's tags as they are now, without a turn.
        orientation_ = Orientation::Rotate0;
    }
}

// ---- drawing; the caller holds the mutex ----

bool Presenter::ensure_window_locked() {
    // Made when the first frame is drawn, at the parent's size and at 0,0 within it.
    if (window_) return true;
    window_ = xcb_generate_id(conn_);
    // No background: the server never clears it, so nothing but frames is ever seen in it.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn_, depth_, window_, parent_, 0, 0, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(conn_);
    const std::uint32_t no_exposures = 0;
    // With graphics exposures off, put_image makes the server send no NoExposure events.
    xcb_create_gc(conn_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    return true;
}

// Replaces the segment with a new one of size bytes, which the server attaches read-only. The
// attach is checked with a round trip, so a refused segment fails here rather than at a later put.
bool Presenter::make_segment_locked(Segment& segment, std::size_t size) {
    drop_segment_locked(segment);
    std::uint32_t id = xcb_generate_id(conn_);
    void* data = MAP_FAILED;
    xcb_void_cookie_t cookie{};
    if (shm_fd_passing_) {
        int fd = ::memfd_create("oriselle-video", MFD_CLOEXEC);
        if (fd < 0) return false;
        // The memfd is sized and then mapped shared, so the server's mapping sees what render
        // writes.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            (data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        cookie = xcb_shm_attach_fd_checked(conn_, id, fd, 1);  // xcb closes the descriptor
    } else {
        int shm = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm < 0) return false;
        data = ::shmat(shm, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1)) {
            ::shmctl(shm, IPC_RMID, nullptr);
            return false;
        }
        cookie = xcb_shm_attach_checked(conn_, id, static_cast<std::uint32_t>(shm), 1);
        // Gone once both sides have let go of it.
        xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
        ::shmctl(shm, IPC_RMID, nullptr);
        // IPC_RMID was issued either way, so the segment vanishes once the last attach is gone.
        if (error) {
            std::free(error);
            ::shmdt(data);
            return false;
        }
        segment = {static_cast<std::uint8_t*>(data), size, id, 0, 0};
        return true;
    }
    if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        std::free(error);
        ::munmap(data, size);
        return false;
    }
    segment = {static_cast<std::uint8_t*>(data), size, id, 0, 0};
    return true;
}

// Detaches on the server and waits for it, so the memory is not unmapped while a put may still
// read it. With a broken connection only the local mapping is released.
void Presenter::drop_segment_locked(Segment& segment) {
    if (!segment.data) return;
    if (conn_ && !xcb_connection_has_error(conn_)) {
        xcb_shm_detach(conn_, segment.id);
        sync_locked();
    }
    if (shm_fd_passing_) ::munmap(segment.data, segment.size);
    else ::shmdt(segment.data);
    segment = {};
}

// plan_cover gives the part of the frame to use, the size it is scaled to and the turn, from the
// frame's size, its pixel aspect ratio, the orientation and the window's size. src points at that
// part's top left, at 4 bytes per pixel. Without a turn, pixels go straight into the segment; with
// one they go through unturned_ and orient_pixels.
bool Presenter::render(const GstVideoFrame& frame, Segment& segment) {
    const GstVideoInfo& info = frame.info;
    const CoverPlan plan = plan_cover(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                      GST_VIDEO_INFO_PAR_N(&info), GST_VIDEO_INFO_PAR_D(&info), orientation_.load(),
                                      width_, height_);
    // An empty plan draws nothing, and draw_locked reports the frame as not shown.
    if (plan.scaled_width <= 0) return false;
    const int src_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                              static_cast<std::ptrdiff_t>(plan.source.y) * src_stride +
                              static_cast<std::ptrdiff_t>(plan.source.x) * 4;
    // Segment rows are packed at 4 bytes times the window width, with no padding, which matches
    // what put_locked sends.
    const int window_stride = width_ * 4;
    const bool turned = plan.orientation != Orientation::Rotate0;
    std::uint8_t* out = segment.data;
    int out_stride = window_stride;
    if (turned) {
        unturned_.resize(static_cast<std::size_t>(plan.scaled_width) * plan.scaled_height * 4);
        out = unturned_.data();
        out_stride = plan.scaled_width * 4;
    }
    // Example: a 1920x1080 part for a 1920x1080 target copies rows, while a 1280x720 part is
    // scaled by swscale.
    if (plan.source.width == plan.scaled_width && plan.source.height == plan.scaled_height) {
        for (int y = 0; y < plan.scaled_height; ++y)
            std::memcpy(out + static_cast<std::ptrdiff_t>(y) * out_stride,
                        src + static_cast<std::ptrdiff_t>(y) * src_stride, static_cast<std::size_t>(plan.scaled_width) * 4);
    } else {
        scaler_ = sws_getCachedContext(scaler_, plan.source.width, plan.source.height, AV_PIX_FMT_BGR0,
                                       plan.scaled_width, plan.scaled_height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr);
        if (!scaler_) return false;
        const std::uint8_t* const srcs[4] = {src, nullptr, nullptr, nullptr};
        const int src_strides[4] = {src_stride, 0, 0, 0};
        std::uint8_t* const dsts[4] = {out, nullptr, nullptr, nullptr};
        const int dst_strides[4] = {out_stride, 0, 0, 0};
        // Scales from source row 0, because src already starts at the part's first row.
        sws_scale(scaler_, srcs, src_strides, 0, plan.source.height, dsts, dst_strides);
    }
    if (turned)
        orient_pixels(unturned_.data(), plan.scaled_width, plan.scaled_height, out_stride, segment.data, window_stride,
                      plan.orientation);
    // Records the size drawn for, which put_locked uses instead of the current window size.
    segment.width = width_;
    segment.height = height_;
    return true;
}

// again repaints the frame on screen at a new size. A wrong pixel format or no shared memory
// breaks the presenter for good; a failed map or plan only leaves this frame unshown.
bool Presenter::draw_locked(GstSample* sample, bool again) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps) return false;
    // The same buffer again (played on after a pause): it is on screen already.
    if (!again && last_ && gst_sample_get_buffer(last_) == buffer && front_ >= 0) return true;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return false;
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
    if (format != GST_VIDEO_FORMAT_BGRx && format != GST_VIDEO_FORMAT_BGRA) {
        break_locked("the frames are not BGRx");
        return false;
    }
    if (width_ <= 0 || height_ <= 0 || !ensure_window_locked()) return false;
    // The segment not on screen is written; with none shown yet (front_ is -1) it is segment 0.
    Segment& back = segments_[front_ == 0 ? 1 : 0];
    const std::size_t needed = static_cast<std::size_t>(width_) * height_ * 4;
    // A segment bigger than needed is kept; after a shrink the old one stays in use.
    if (back.size < needed && !make_segment_locked(back, needed)) {
        break_locked("no shared memory for the picture");
        return false;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
    const bool rendered = render(frame, back);
    gst_video_frame_unmap(&frame);
    if (!rendered) return false;
    // The window is mapped only once a picture is ready, and placed above its siblings first.
    if (!mapped_) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_map_window(conn_, window_);
        mapped_ = true;
    }
    put_locked(back);
    front_ = static_cast<int>(&back - segments_);
    // Keeps a reference to the shown sample so it can be repainted after a resize, and releases
    // the one before.
    if (last_ != sample) {
        gst_sample_ref(sample);
        if (last_) gst_sample_unref(last_);
        last_ = sample;
    }
    // The other segment is written next: the server must be done reading it.
    sync_locked();
    return true;
}

// Puts the whole picture at 0,0 at the size it was drawn for; does nothing when no picture is
// there yet.
void Presenter::put_locked(const Segment& segment) {
    if (!window_ || !segment.data || segment.width <= 0) return;
    xcb_shm_put_image(conn_, window_, gc_, static_cast<std::uint16_t>(segment.width),
                      static_cast<std::uint16_t>(segment.height), 0, 0, static_cast<std::uint16_t>(segment.width),
                      static_cast<std::uint16_t>(segment.height), 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                      segment.id, 0);
}

// A GetInputFocus round trip: its reply comes only after the server has handled every earlier
// request, including the puts.
void Presenter::sync_locked() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// Runs once; later calls return at the exchange. Destroys the child window, and from then on
// on_frame releases frames to the engine.
void Presenter::break_locked(const char* why) {
    if (broken_.exchange(true)) return;
    GST_WARNING("showing the video in the window stopped (%s); the engine paints it", why);
    if (conn_ && window_ && !xcb_connection_has_error(conn_)) {
        xcb_destroy_window(conn_, window_);
        xcb_flush(conn_);
    }
    window_ = 0;
    mapped_ = false;
}

// ---- X events, on a thread of their own ----

void Presenter::wake_events() {
    // Adds 1 to the eventfd counter, which makes it readable and wakes the poll; the write's
    // result is not needed.
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// Waits on the X connection and the eventfd together. The eventfd is drained so poll blocks again,
// stopping_ is checked after every wake-up, and a lost connection breaks the presenter and ends
// the thread.
void Presenter::event_loop() {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        if (stopping_) break;
        // Events that another thread read from the connection (waiting for a reply) are queued
        // in it: they are taken here after each wake-up too.
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            handle_event(event);
            std::free(event);
        }
        if (xcb_connection_has_error(conn_)) {
            std::lock_guard lock(mutex_);
            break_locked("the X connection was lost");
            break;
        }
    }
}

// Runs under the mutex, so it never overlaps a draw on the streaming thread.
void Presenter::handle_event(const xcb_generic_event_t* event) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The top bit marks events sent with SendEvent, which masking handles like any other; type 0
    // is an error.
    switch (event->response_type & 0x7f) {
    case 0: {
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
        GST_INFO("X error %u (request %u.%u) on 0x%x", error->error_code, error->major_code, error->minor_code,
                 error->resource_id);
        break_locked("an X request failed");
        break;
    }
    case XCB_EXPOSE: {
        const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
        // count 0 is the last expose of a run, so the picture is put once per run.
        if (expose->window == window_ && expose->count == 0 && front_ >= 0) {
            put_locked(segments_[front_]);
            xcb_flush(conn_);
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        // Only a new parent size matters, since moves and restacking keep the same size.
        if (configure->window != parent_ || (configure->width == width_ && configure->height == height_)) break;
        width_ = configure->width;
        height_ = configure->height;
        if (!window_) break;
        const std::uint32_t size[] = {static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)};
        xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        // A paused video shows its frame at the new size too.
        if (last_ && !broken_) draw_locked(last_, true);
        xcb_flush(conn_);
        break;
    }
    case XCB_DESTROY_NOTIFY:
        // The parent's destruction takes the child with it, so window_ is cleared and break_locked
        // does not destroy it again.
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == parent_) {
            window_ = 0;
            break_locked("the window went");
        }
        break;
    default:
        break;
    }
}

// Returns null when the sink lacks "repaint-requested", has no handler on it, or open fails; a
// failed open leaves the shared_ptr to destroy the presenter, and its destructor closes what open
// made.
std::shared_ptr<Presenter> present_in_window(GstElement* sink, std::uint32_t parent) {
    static std::once_flag debug_once;
    std::call_once(debug_once,
                   [] { GST_DEBUG_CATEGORY_INIT(ori_video_debug, "orisellevideo", 0, "Oriselle video in the window"); });
    if (!sink || !parent) return nullptr;
    // The engine's own sink, which hands it each frame through this signal (not its GL sink).
    const guint signal = g_signal_lookup("repaint-requested", G_OBJECT_TYPE(sink));
    if (!signal) {
        GST_INFO("the video sink %s is not one this can take frames from", G_OBJECT_TYPE_NAME(sink));
        return nullptr;
    }
    // The first handler found on the signal is taken as the engine's.
    const gulong engine_handler = g_signal_handler_find(sink, G_SIGNAL_MATCH_ID, signal, 0, nullptr, nullptr, nullptr);
    if (!engine_handler) return nullptr;
    auto presenter = std::make_shared<Presenter>();
    if (!presenter->open(sink, parent)) return nullptr;
    presenter->hook(presenter, signal, engine_handler);
    GST_INFO("showing the video of %s in window 0x%x", GST_ELEMENT_NAME(sink), parent);
    return presenter;
}

// close runs while GLib-held copies may still exist; the object is freed when the last copy goes.
void stop_presenting(const std::shared_ptr<Presenter>& presenter) {
    if (presenter) presenter->close();
}

}  // namespace ori::shell::video
