// A seekable byte source for asset:// URLs. The descriptor comes from the program (see
// fd_channel.h); reads are positioned reads on it, so seeking and looping cost nothing.
//
// It also loops the video itself. The web engine plays a <video loop> with segment seeks: at
// each SEGMENT_DONE it restarts the clip with a flushing seek, which drops the frames still
// queued behind the demuxer's end (a good part of a second), stalls the picture until the clip's
// first frame is decoded again, and leaves the pipeline waiting for data if a pause falls between
// the segment's end and that seek (the pause cannot complete without a frame, the seek waits for
// the pause). So once the engine has asked for a looping segment, the source holds the pipeline's
// SEGMENT_DONE back (a SEGMENT_START of its own that it does not end) and, when the demuxer has
// pushed a loop's last frame, sends the demuxer the non-flushing segment seek back to the start
// itself: the next loop is queued behind the last one, and frames never stop flowing.
//
// And it mends a seek of the engine's. It restarts a loop, and resumes a paused one, with a
// flushing seek followed at once by a non-flushing segment seek, or with the segment seek alone.
// When the demuxer has pushed frames of its segment before such a segment seek arrives, that
// seek opens a segment that starts after them: the frames queued play, then the clip starts over
// from the target. So a non-flushing segment seek that arrives after a frame of the current
// segment was pushed is made the same seek with FLUSH, under the same seqnum, so the demuxer
// still drops the copy that reaches it through a second pad. One that comes before any frame,
// or after the segment's end (the gapless loop), stays as it is.
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/shell/gtk/gst/fd_channel.h"
#include "platform/shell/gtk/gst/video_presenter.h"

// What a source has hooked into its pipeline: pad probes and signal handlers, removed when it
// stops (a pipeline keeps its elements when it plays another file, and with them the probes).
struct Hook {
    GWeakRef object;  // the pad or the element
    gulong id;
    bool probe;
};

struct Hooks {
    std::mutex mutex;
    std::vector<std::unique_ptr<Hook>> items;
};

struct OriAssetSrc {
    GstBaseSrc parent;
    gchar* uri;
    int fd;
    guint64 size;
    // The pipeline this source plays in, watched for its demuxer.
    GWeakRef pipeline;
    gulong element_added;
    Hooks* hooks;
    // The source has posted its SEGMENT_START: the pipeline's SEGMENT_DONE is held back.
    std::atomic<bool> holding;
    // The seqnum of the demuxer's current segment, and of the last segment whose end started a
    // loop over (each pad of the demuxer reports the end).
    std::atomic<guint32> segment_seqnum;
    std::atomic<guint32> restarted_seqnum;
    // Demuxer pads that have pushed a frame of their current segment.
    std::atomic<int> fed_pads;
    // The seqnum of the source's own seek back to the start, which stays non-flushing.
    std::atomic<guint32> restart_seek_seqnum;
    // Shows the video's frames in its window itself, while the pipeline plays (see
    // video_presenter.h); empty where the engine paints them.
    std::shared_ptr<ori::shell::video::Presenter>* presenter;
};

GST_DEBUG_CATEGORY_STATIC(ori_asset_src_debug);
#define GST_CAT_DEFAULT ori_asset_src_debug

struct OriAssetSrcClass {
    GstBaseSrcClass parent_class;
};

static void ori_asset_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(OriAssetSrc, ori_asset_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, ori_asset_src_uri_handler_init))

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

#define ORI_ASSET_SRC(obj) (reinterpret_cast<OriAssetSrc*>(obj))

static void ori_asset_src_finalize(GObject* object) {
    OriAssetSrc* self = ORI_ASSET_SRC(object);
    g_free(self->uri);
    if (self->fd >= 0) ::close(self->fd);
    g_weak_ref_clear(&self->pipeline);
    delete self->hooks;
    delete self->presenter;
    self->holding.~atomic();
    self->segment_seqnum.~atomic();
    self->restarted_seqnum.~atomic();
    self->fed_pads.~atomic();
    self->restart_seek_seqnum.~atomic();
    G_OBJECT_CLASS(ori_asset_src_parent_class)->finalize(object);
}

// ---- hooks into the pipeline ----

static bool klass_has(GstElement* element, const char* word) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass) klass = gst_element_get_metadata(element, GST_ELEMENT_METADATA_KLASS);
    return klass && std::strstr(klass, word);
}

// Hooks into `object` with `add` (which answers the probe or handler id) unless this source
// has done so already.
template <class Add>
static void hook_once(OriAssetSrc* self, gpointer object, bool probe, Add add) {
    std::lock_guard lock(self->hooks->mutex);
    for (const auto& hook : self->hooks->items) {
        gpointer current = g_weak_ref_get(&hook->object);
        if (current) g_object_unref(current);
        if (current == object) return;
    }
    gulong id = add();
    if (!id) return;
    auto hook = std::make_unique<Hook>();
    g_weak_ref_init(&hook->object, object);
    hook->id = id;
    hook->probe = probe;
    self->hooks->items.push_back(std::move(hook));
}

static void remove_hooks(OriAssetSrc* self) {
    std::vector<std::unique_ptr<Hook>> items;
    {
        std::lock_guard lock(self->hooks->mutex);
        items.swap(self->hooks->items);
    }
    for (auto& hook : items) {
        if (gpointer object = g_weak_ref_get(&hook->object)) {
            if (hook->probe) gst_pad_remove_probe(GST_PAD(object), hook->id);
            else g_signal_handler_disconnect(object, hook->id);
            g_object_unref(object);
        }
        g_weak_ref_clear(&hook->object);
    }
}

// ---- the demuxer's source pads ----

struct DemuxerPad {
    OriAssetSrc* self;  // a reference
    // A frame of the pad's current segment has been pushed.
    std::atomic<bool> fed{false};
    // The pad's current segment is a looping one (of a segment seek), at this rate.
    std::atomic<bool> looping{false};
    std::atomic<double> rate{1.0};
    // The pad's current segment, and where its last frame ends (the pad's streaming thread only).
    GstSegment segment{};
    bool has_segment = false;
    GstClockTime last_end = GST_CLOCK_TIME_NONE;
    bool end_unknown = false;  // a frame without a duration: where the last one ends is not known
};

static void set_fed(DemuxerPad* pad, bool fed) {
    if (pad->fed.exchange(fed) != fed) pad->self->fed_pads.fetch_add(fed ? 1 : -1);
}

static void free_demuxer_pad(gpointer data) {
    auto* pad = static_cast<DemuxerPad*>(data);
    set_fed(pad, false);
    gst_object_unref(pad->self);
    delete pad;
}

// The loop starts over: the segment seek back to the start, sent from a thread of GStreamer's
// own (the demuxer's streaming thread pauses itself right after the segment's end).
struct Restart {
    GstPad* pad;  // a reference
    guint32 ended_seqnum;
    double rate;
};

static void restart_loop(GstElement* element, gpointer data) {
    auto* self = ORI_ASSET_SRC(element);
    auto* restart = static_cast<Restart*>(data);
    // A seek of the engine's came first: it decides where playback goes.
    if (self->segment_seqnum.load() != restart->ended_seqnum) {
        GST_DEBUG_OBJECT(self, "another segment started before the loop's restart; not restarting");
        return;
    }
    GstEvent* seek = gst_event_new_seek(restart->rate, GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE),
                                        GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_SET, -1);
    // With more than one stream the demuxer may not yet have ended every pad's segment when this
    // runs; a pad still counted as fed must not make this seek a flushing one.
    self->restart_seek_seqnum = gst_event_get_seqnum(seek);
    GST_DEBUG_OBJECT(self, "loop ended (segment %u): seeking back to the start", restart->ended_seqnum);
    if (gst_pad_send_event(restart->pad, seek)) return;
    // The demuxer would not: the engine gets the segment's end and restarts the loop itself.
    GST_WARNING_OBJECT(self, "the demuxer refused the seek back to the start");
    if (self->holding.exchange(false))
        gst_element_post_message(element, gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME, -1));
}

static void free_restart(gpointer data) {
    auto* restart = static_cast<Restart*>(data);
    gst_object_unref(restart->pad);
    delete restart;
}

// The next loop starts where the last one ended. A non-flushing segment seek continues the
// running time from the position the demuxer last pushed, which is the start of the loop's last
// frame, not its end: the next loop's first frame then falls due together with that last frame,
// which is shown for a moment only or not at all. So the segment of the source's own seek back to
// the start is made to begin at the running time where the pad's last frame ends, or where the
// segment ends when that comes first. The segment lasts as long as the longest stream: a sound
// track longer than the picture (never played here) would otherwise hold the picture's last frame
// until the sound's end, at every loop.
static void continue_after_loop(DemuxerPad* state, GstPad* pad, GstPadProbeInfo* info) {
    OriAssetSrc* self = state->self;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const guint32 seqnum = gst_event_get_seqnum(event);
    if (seqnum != self->restart_seek_seqnum.load() || !state->has_segment || segment->format != GST_FORMAT_TIME ||
        state->segment.format != GST_FORMAT_TIME || segment->rate <= 0 || state->segment.rate <= 0)
        return;
    GstClockTime end = state->end_unknown ? GST_CLOCK_TIME_NONE : state->last_end;
    if (GST_CLOCK_TIME_IS_VALID(state->segment.stop) && (!GST_CLOCK_TIME_IS_VALID(end) || state->segment.stop < end))
        end = state->segment.stop;
    if (!GST_CLOCK_TIME_IS_VALID(end)) return;
    const guint64 ended_at = gst_segment_to_running_time(&state->segment, GST_FORMAT_TIME, end);
    // The demuxer continues from the last position of any stream: past this pad's end where
    // another stream (a sound track) lasts longer.
    if (!GST_CLOCK_TIME_IS_VALID(ended_at) || ended_at == segment->base) return;
    GstSegment next = *segment;
    GST_DEBUG_OBJECT(self, "next loop on %s:%s from running time %" GST_TIME_FORMAT " (was %" GST_TIME_FORMAT ")",
                     GST_DEBUG_PAD_NAME(pad), GST_TIME_ARGS(ended_at), GST_TIME_ARGS(segment->base));
    next.base = ended_at;
    GstEvent* replaced = gst_event_new_segment(&next);
    gst_event_set_seqnum(replaced, seqnum);
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replaced;
}

static void on_segment(DemuxerPad* state, GstPad* pad, GstPadProbeInfo* info) {
    OriAssetSrc* self = state->self;
    continue_after_loop(state, pad, info);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    state->segment = *segment;
    state->has_segment = true;
    state->last_end = GST_CLOCK_TIME_NONE;
    state->end_unknown = false;
    self->segment_seqnum = gst_event_get_seqnum(event);
    bool looping = segment->format == GST_FORMAT_TIME && (segment->flags & GST_SEGMENT_FLAG_SEGMENT);
    state->looping = looping;
    state->rate = segment->rate;
    if (!looping) return;
    GST_DEBUG_OBJECT(self, "looping segment %u from %" GST_TIME_FORMAT " on %s:%s", gst_event_get_seqnum(event),
                     GST_TIME_ARGS(segment->start), GST_DEBUG_PAD_NAME(pad));
    if (!self->holding.exchange(true))
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME,
                                                                                 static_cast<gint64>(segment->start)));
}

static void on_segment_done(DemuxerPad* state, GstPad* pad, GstEvent* event) {
    OriAssetSrc* self = state->self;
    guint32 seqnum = gst_event_get_seqnum(event);
    if (!state->looping || !self->holding.load() || self->restarted_seqnum.exchange(seqnum) == seqnum) return;
    auto* restart = new Restart{static_cast<GstPad*>(gst_object_ref(pad)), seqnum, state->rate.load()};
    gst_element_call_async(GST_ELEMENT(self), restart_loop, restart, free_restart);
}

// A non-flushing segment seek into a segment that frames were pushed from becomes a flushing one.
static void flush_seek_into_fed_segment(OriAssetSrc* self, GstPad* pad, GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    if ((flags & GST_SEEK_FLAG_FLUSH) || !(flags & GST_SEEK_FLAG_SEGMENT) || self->fed_pads.load() == 0) return;
    if (gst_event_get_seqnum(event) == self->restart_seek_seqnum.load()) return;
    GstEvent* flushing = gst_event_new_seek(rate, format, static_cast<GstSeekFlags>(flags | GST_SEEK_FLAG_FLUSH),
                                            start_type, start, stop_type, stop);
    GstClockTime interval = 0;
    gst_event_parse_seek_trickmode_interval(event, &interval);
    gst_event_set_seek_trickmode_interval(flushing, interval);
    gst_event_set_seqnum(flushing, gst_event_get_seqnum(event));
    GST_DEBUG_OBJECT(self, "segment seek %u to %" GST_TIME_FORMAT " on %s:%s after frames were pushed: flushing",
                     gst_event_get_seqnum(event), GST_TIME_ARGS(start), GST_DEBUG_PAD_NAME(pad));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = flushing;
}

static GstPadProbeReturn on_demuxer_pad_data(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<DemuxerPad*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        set_fed(state, true);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // Frames come in decoding order: the last to show is the one that ends last.
        if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)) {
            const GstClockTime end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
            if (!GST_CLOCK_TIME_IS_VALID(state->last_end) || end > state->last_end) state->last_end = end;
        } else if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            state->end_unknown = true;
        }
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        set_fed(state, true);
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event) return GST_PAD_PROBE_OK;
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEEK:
        flush_seek_into_fed_segment(state->self, pad, info);
        break;
    case GST_EVENT_SEGMENT:
        set_fed(state, false);
        on_segment(state, pad, info);
        break;
    case GST_EVENT_SEGMENT_DONE:
        set_fed(state, false);
        on_segment_done(state, pad, event);
        break;
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_EOS:
        set_fed(state, false);
        break;
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}

static void watch_demuxer_pad(OriAssetSrc* self, GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    hook_once(self, pad, true, [&] {
        auto* state = new DemuxerPad{static_cast<OriAssetSrc*>(gst_object_ref(self))};
        return gst_pad_add_probe(pad,
                                 static_cast<GstPadProbeType>(
                                     GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                                     GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
                                 on_demuxer_pad_data, state, free_demuxer_pad);
    });
}

static void on_demuxer_pad(GstElement*, GstPad* pad, gpointer data) { watch_demuxer_pad(ORI_ASSET_SRC(data), pad); }

static void watch_element(OriAssetSrc* self, GstElement* element) {
    if (GST_IS_BIN(element) || !klass_has(element, "Demux")) return;
    GST_DEBUG_OBJECT(self, "demuxer %s", GST_ELEMENT_NAME(element));
    hook_once(self, element, false, [&] {
        return g_signal_connect_object(element, "pad-added", G_CALLBACK(on_demuxer_pad), self, GConnectFlags(0));
    });
    // Pads it has already.
    GstIterator* it = gst_element_iterate_src_pads(element);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        watch_demuxer_pad(self, GST_PAD(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    watch_element(ORI_ASSET_SRC(data), element);
}

// The wallpaper always plays muted, so its sound track is never played: the player (a playbin,
// whose "flags" have an "audio" value) is told so before it links the streams. Played, the
// sound track made the engine find the clip's end seconds early and start the loop over, and
// an audio server slowed the picture.
static void play_no_sound(OriAssetSrc* self, GstObject* top) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(top), "flags");
    if (!spec || !G_IS_PARAM_SPEC_FLAGS(spec)) return;
    GFlagsValue* audio = g_flags_get_value_by_nick(G_PARAM_SPEC_FLAGS(spec)->flags_class, "audio");
    if (!audio) return;
    guint flags = 0;
    g_object_get(top, "flags", &flags, nullptr);
    if (!(flags & audio->value)) return;
    GST_DEBUG_OBJECT(self, "%s plays no sound", GST_OBJECT_NAME(top));
    g_object_set(top, "flags", flags & ~audio->value, nullptr);
}

// Nor is it decoded: decoding stops at a sound stream, which the decoder bin then offers as it
// is, and the player, playing no sound, leaves it.
static gboolean on_autoplug_continue(GstElement*, GstPad*, GstCaps* caps, gpointer) {
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i)
        if (g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, i)), "audio/")) return FALSE;
    return TRUE;
}

static void decode_no_sound(OriAssetSrc* self) {
    GstObject* parent = gst_object_get_parent(GST_OBJECT(self));
    if (!parent) return;
    if (g_signal_lookup("autoplug-continue", G_OBJECT_TYPE(parent)))
        hook_once(self, parent, false, [&] {
            return g_signal_connect(parent, "autoplug-continue", G_CALLBACK(on_autoplug_continue), nullptr);
        });
    gst_object_unref(parent);
}

// The player's video sink, where the program wants the frames shown in the window directly.
static void present_video(OriAssetSrc* self, GstObject* top) {
    if (*self->presenter) return;  // started again without a stop in between
    const char* socket_path = std::getenv(ori::shell::fdchan::kSocketEnv);
    if (!socket_path || !ori::shell::video::direct_video_wanted() ||
        !g_object_class_find_property(G_OBJECT_GET_CLASS(top), "video-sink"))
        return;
    GstElement* sink = nullptr;
    g_object_get(top, "video-sink", &sink, nullptr);
    if (!sink) return;
    if (std::uint32_t window = ori::shell::fdchan::request_video_window(socket_path))
        *self->presenter = ori::shell::video::present_in_window(sink, window);
    else
        GST_DEBUG_OBJECT(self, "the program knows no window for this page's video");
    gst_object_unref(sink);
}

static void watch_pipeline(OriAssetSrc* self) {
    decode_no_sound(self);
    GstObject* top = gst_object_get_parent(GST_OBJECT(self));
    if (!top) return;
    while (GstObject* up = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = up;
    }
    play_no_sound(self, top);
    present_video(self, top);
    if (GST_IS_BIN(top)) {
        g_weak_ref_set(&self->pipeline, top);
        self->element_added = g_signal_connect(top, "deep-element-added", G_CALLBACK(on_element_added), self);
        // Elements in place already (one added meanwhile is hooked into once).
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(top));
        GValue item = G_VALUE_INIT;
        bool done = false;
        while (!done) {
            switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK:
                watch_element(self, GST_ELEMENT(g_value_get_object(&item)));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            default:
                done = true;
                break;
            }
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    gst_object_unref(top);
}

static void unwatch_pipeline(OriAssetSrc* self) {
    if (GObject* top = static_cast<GObject*>(g_weak_ref_get(&self->pipeline))) {
        if (self->element_added) g_signal_handler_disconnect(top, self->element_added);
        g_object_unref(top);
    }
    self->element_added = 0;
    g_weak_ref_set(&self->pipeline, nullptr);
    remove_hooks(self);
    ori::shell::video::stop_presenting(*self->presenter);
    self->presenter->reset();
    self->holding = false;
    self->segment_seqnum = GST_SEQNUM_INVALID;
    self->restarted_seqnum = GST_SEQNUM_INVALID;
}

static gboolean ori_asset_src_start(GstBaseSrc* base) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
    const char* socket_path = std::getenv(ori::shell::fdchan::kSocketEnv);
    if (!self->uri || !socket_path) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("asset channel unavailable"), (nullptr));
        return FALSE;
    }
    int fd = ori::shell::fdchan::request_asset_fd(socket_path, self->uri);
    if (fd < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("asset not available"), (nullptr));
        return FALSE;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("asset not available"), (nullptr));
        return FALSE;
    }
    self->fd = fd;
    self->size = static_cast<guint64>(st.st_size);
    watch_pipeline(self);
    return TRUE;
}

static gboolean ori_asset_src_stop(GstBaseSrc* base) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
    GST_DEBUG_OBJECT(self, "stop");
    unwatch_pipeline(self);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    return TRUE;
}

static gboolean ori_asset_src_get_size(GstBaseSrc* base, guint64* size) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
    if (self->fd < 0) return FALSE;
    *size = self->size;
    return TRUE;
}

static gboolean ori_asset_src_is_seekable(GstBaseSrc*) { return TRUE; }

// Reads what the file held when it was opened. A file cut short since (truncated in place) no
// longer has the bytes the demuxer was told of: that is a read error, posted so the player
// reports the video failed, not an end of stream, on which a looping clip would start over on
// bytes that are gone and stop without a word. A file deleted while open still reads.
static GstFlowReturn ori_asset_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buf) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
    if (offset >= self->size) return GST_FLOW_EOS;
    gsize wanted = static_cast<gsize>(std::min<guint64>(length, self->size - offset));
    GstMapInfo info;
    if (!gst_buffer_map(buf, &info, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    gsize done = 0;
    while (done < wanted) {
        ssize_t n = ::pread(self->fd, info.data + done, wanted - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            gst_buffer_unmap(buf, &info);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr),
                              ("read failed at %" G_GUINT64_FORMAT ": %s", offset + done, g_strerror(error)));
            return GST_FLOW_ERROR;
        }
        if (n == 0) break;
        done += static_cast<gsize>(n);
    }
    gst_buffer_unmap(buf, &info);
    if (done < wanted) {
        struct stat st{};
        gint64 now = ::fstat(self->fd, &st) == 0 ? static_cast<gint64>(st.st_size) : -1;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr),
                          ("the file was cut short: %" G_GUINT64_FORMAT " bytes when opened, %" G_GINT64_FORMAT
                           " now, read stopped at %" G_GUINT64_FORMAT,
                           self->size, now, offset + done));
        return GST_FLOW_ERROR;
    }
    gst_buffer_resize(buf, 0, done);
    GST_BUFFER_OFFSET(buf) = offset;
    GST_BUFFER_OFFSET_END(buf) = offset + done;
    return GST_FLOW_OK;
}

static void ori_asset_src_class_init(OriAssetSrcClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    object_class->finalize = ori_asset_src_finalize;
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Oriselle asset source", "Source/File",
                                          "Reads asset:// files handed over by the Oriselle program", "Oriselle");
    base_class->start = ori_asset_src_start;
    base_class->stop = ori_asset_src_stop;
    base_class->get_size = ori_asset_src_get_size;
    base_class->is_seekable = ori_asset_src_is_seekable;
    base_class->fill = ori_asset_src_fill;
}

static void ori_asset_src_init(OriAssetSrc* self) {
    self->uri = nullptr;
    self->fd = -1;
    self->size = 0;
    g_weak_ref_init(&self->pipeline, nullptr);
    self->element_added = 0;
    self->hooks = new Hooks;
    self->presenter = new std::shared_ptr<ori::shell::video::Presenter>;
    new (&self->holding) std::atomic<bool>(false);
    new (&self->segment_seqnum) std::atomic<guint32>(GST_SEQNUM_INVALID);
    new (&self->restarted_seqnum) std::atomic<guint32>(GST_SEQNUM_INVALID);
    new (&self->fed_pads) std::atomic<int>(0);
    new (&self->restart_seek_seqnum) std::atomic<guint32>(GST_SEQNUM_INVALID);
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

static GstURIType ori_asset_src_uri_get_type(GType) { return GST_URI_SRC; }

static const gchar* const* ori_asset_src_uri_get_protocols(GType) {
    static const gchar* protocols[] = {"asset", nullptr};
    return protocols;
}

static gchar* ori_asset_src_uri_get_uri(GstURIHandler* handler) { return g_strdup(ORI_ASSET_SRC(handler)->uri); }

static gboolean ori_asset_src_uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
    OriAssetSrc* self = ORI_ASSET_SRC(handler);
    if (GST_STATE(self) != GST_STATE_NULL && GST_STATE(self) != GST_STATE_READY) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "cannot change the URI while running");
        return FALSE;
    }
    if (!uri || !g_str_has_prefix(uri, "asset://")) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not an asset URI");
        return FALSE;
    }
    g_free(self->uri);
    self->uri = g_strdup(uri);
    return TRUE;
}

static void ori_asset_src_uri_handler_init(gpointer iface, gpointer) {
    auto* handler = static_cast<GstURIHandlerInterface*>(iface);
    handler->get_type = ori_asset_src_uri_get_type;
    handler->get_protocols = ori_asset_src_uri_get_protocols;
    handler->get_uri = ori_asset_src_uri_get_uri;
    handler->set_uri = ori_asset_src_uri_set_uri;
}

static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(ori_asset_src_debug, "oriselleasset", 0, "Oriselle asset source");
    return gst_element_register(plugin, "oriselleassetsrc", GST_RANK_PRIMARY, ori_asset_src_get_type());
}

#define PACKAGE "oriselle"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, oriselleasset, "Oriselle asset source", plugin_init, "0.2.6",
                  "Proprietary", "Oriselle", "https://localhost/")
