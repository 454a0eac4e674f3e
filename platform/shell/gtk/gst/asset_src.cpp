// A seekable byte source for asset:// URLs. The descriptor comes from the program (see
// fd_channel.h); reads are positioned reads on it, so seeking and looping cost nothing.
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/shell/gtk/gst/fd_channel.h"

struct OriAssetSrc {
    GstBaseSrc parent;
    gchar* uri;
    int fd;
    guint64 size;
};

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
    G_OBJECT_CLASS(ori_asset_src_parent_class)->finalize(object);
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
    return TRUE;
}

static gboolean ori_asset_src_stop(GstBaseSrc* base) {
    OriAssetSrc* self = ORI_ASSET_SRC(base);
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
    return gst_element_register(plugin, "oriselleassetsrc", GST_RANK_PRIMARY, ori_asset_src_get_type());
}

#define PACKAGE "oriselle"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, oriselleasset, "Oriselle asset source", plugin_init, "0.2.6",
                  "Proprietary", "Oriselle", "https://localhost/")
