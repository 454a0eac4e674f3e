// A seekable byte source for asset:// URLs. The descriptor comes from the program (see
// fd_channel.h); reads are positioned reads on it, so seeking and looping cost nothing.
//
// It also keeps a looping video's end in place. The web engine loops a <video loop> with
// segment seeks and starts the next loop when the pipeline posts SEGMENT_DONE; a bin posts that
// as soon as the demuxer has pushed its last frame, while the frames still queued behind it (a
// good part of a second) have not been shown yet, and the seek back drops them. So the source
// posts a SEGMENT_START of its own when the demuxer starts a looping segment of the video, and
// the matching SEGMENT_DONE only once the video sink has received the segment's end, after
// its last frame: its parent bin holds the pipeline's SEGMENT_DONE until then.
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/shell/gtk/gst/fd_channel.h"

struct OriAssetSrc {
    GstBaseSrc parent;
    gchar* uri;
    int fd;
    guint64 size;
    // The pipeline this source plays in, watched for its demuxer and video sink.
    GWeakRef pipeline;
    gulong element_added;
    // A looping segment of the video has started and its end has not reached the video sink.
    std::atomic<bool> segment_open;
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
    self->segment_open.~atomic();
    G_OBJECT_CLASS(ori_asset_src_parent_class)->finalize(object);
}

// ---- the end of a looping segment ----

static bool klass_has(GstElement* element, const char* word) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass) klass = gst_element_get_metadata(element, GST_ELEMENT_METADATA_KLASS);
    return klass && std::strstr(klass, word);
}

static bool pad_is_video(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool video = false;
    if (caps && gst_caps_get_size(caps) > 0)
        video = g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
    if (caps) gst_caps_unref(caps);
    if (!video) video = g_str_has_prefix(GST_PAD_NAME(pad), "video");
    return video;
}

// On a demuxer's video pad: a new segment of a segment seek opens a loop.
static GstPadProbeReturn on_demuxer_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment->format != GST_FORMAT_TIME || !(segment->flags & GST_SEGMENT_FLAG_SEGMENT)) return GST_PAD_PROBE_OK;
    if (!pad_is_video(pad)) return GST_PAD_PROBE_OK;
    auto* self = ORI_ASSET_SRC(data);
    GST_DEBUG_OBJECT(self, "looping segment from %" GST_TIME_FORMAT " on %s:%s", GST_TIME_ARGS(segment->start),
                     GST_DEBUG_PAD_NAME(pad));
    if (!self->segment_open.exchange(true))
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME,
                                                                                 static_cast<gint64>(segment->start)));
    return GST_PAD_PROBE_OK;
}

// On the video sink: the segment's end arrives after its last frame was rendered.
static GstPadProbeReturn on_sink_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT_DONE) return GST_PAD_PROBE_OK;
    auto* self = ORI_ASSET_SRC(data);
    GST_DEBUG_OBJECT(self, "segment end at the video sink");
    if (self->segment_open.exchange(false)) {
        GstFormat format;
        gint64 position;
        gst_event_parse_segment_done(event, &format, &position);
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_segment_done(GST_OBJECT(self), format, position));
    }
    return GST_PAD_PROBE_OK;
}

static void on_demuxer_pad(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_demuxer_event, gst_object_ref(data),
                      reinterpret_cast<GDestroyNotify>(gst_object_unref));
}

static void watch_element(OriAssetSrc* self, GstElement* element) {
    if (GST_IS_BIN(element)) return;
    GST_DEBUG_OBJECT(self, "element %s", GST_ELEMENT_NAME(element));
    if (klass_has(element, "Demux")) {
        g_signal_connect_object(element, "pad-added", G_CALLBACK(on_demuxer_pad), self, GConnectFlags(0));
    } else if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) && klass_has(element, "Sink") &&
               klass_has(element, "Video")) {
        if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_sink_event, gst_object_ref(self),
                              reinterpret_cast<GDestroyNotify>(gst_object_unref));
            gst_object_unref(pad);
        }
    }
}

static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    watch_element(ORI_ASSET_SRC(data), element);
}

static void watch_pipeline(OriAssetSrc* self) {
    GstObject* top = gst_object_get_parent(GST_OBJECT(self));
    if (!top) return;
    while (GstObject* up = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = up;
    }
    if (GST_IS_BIN(top)) {
        g_weak_ref_set(&self->pipeline, top);
        self->element_added = g_signal_connect(top, "deep-element-added", G_CALLBACK(on_element_added), self);
        // The video sink may be in place already.
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(top));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            if (!klass_has(element, "Demux")) watch_element(self, element);
            g_value_reset(&item);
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
    self->segment_open = false;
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

static GstFlowReturn ori_asset_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buf) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
    if (offset >= self->size) return GST_FLOW_EOS;
    GstMapInfo info;
    if (!gst_buffer_map(buf, &info, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    gsize done = 0;
    while (done < length) {
        ssize_t n = ::pread(self->fd, info.data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            gst_buffer_unmap(buf, &info);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("read failed"));
            return GST_FLOW_ERROR;
        }
        if (n == 0) break;
        done += static_cast<gsize>(n);
    }
    gst_buffer_unmap(buf, &info);
    if (done == 0) return GST_FLOW_EOS;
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
    new (&self->segment_open) std::atomic<bool>(false);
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
