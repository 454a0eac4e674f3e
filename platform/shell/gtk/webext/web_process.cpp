// Loaded by WebKit into each of the program's web processes before any page.
//
// The engine offers every media element of a page to the desktop as a media player on the
// session bus (MPRIS): panels, lock screens and media keys would see each wallpaper as playing
// media, and a Pause from any of them (playerctl, a play/pause key) would stop the wallpaper
// behind the program's back, where its own pause rules could not resume it. A web process of
// ours needs the session bus for nothing else (the program's own process talks to the desktop),
// so it gets none: the engine connects to the session bus anew for each media element, from the
// address in the environment, and finds that address unusable.
//
// It also tells the program which process each page is in (see on_page_created), and gets the
// video player's parts ready while a wallpaper page loads (see prepare_video).
#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <thread>

#include "platform/shell/gtk/webext/messages.h"

namespace {

constexpr const char* kNoBusWarning = "Unable to connect to D-Bus session bus";

// The engine warns of the missing bus at each media element; that is intended here.
void log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (message && std::strncmp(message, kNoBusWarning, std::strlen(kNoBusWarning)) == 0) return;
    g_log_default_handler(domain, level, message, data);
}

// What a wallpaper's video needs of GStreamer, got ready on a thread of its own while the page
// loads, instead of one after the other once the page has asked for its video: GStreamer itself
// and its registry, then the plugins of the player, the source, the demuxers and decoders and
// the conversion (loading the decoders alone brings in a hundred shared libraries). A plugin
// that is not installed is left out; the engine's own start of GStreamer then finds it started.
//
// The wallpaper plays muted and the program's pages have no other media, so no audio sink is
// offered either: the engine's player looks for one all the same, trying the sound server and
// the sound devices one after the other, and gets a sink that discards instead.
void prepare_video() {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return;
    GList* sinks = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO,
                                                         GST_RANK_NONE);
    for (GList* item = sinks; item; item = item->next)
        gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(item->data), GST_RANK_NONE);
    gst_plugin_feature_list_free(sinks);
    static constexpr const char* kPlugins[] = {
        "coreelements", "playback",   "app",          "typefindfunctions", "oriselleasset", "isomp4",
        "matroska",     "libav",      "videofilter",  "videoconvertscale", "deinterlace",   "autodetect",
        "audioconvert", "audioresample", "volume",    "audiofx",
    };
    for (const char* name : kPlugins)
        if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    static bool started = false;
    const char* uri = webkit_uri_request_get_uri(request);
    if (!started && uri && g_str_has_suffix(uri, "/wallpaper.html")) {
        started = true;
        std::thread(prepare_video).detach();
    }
    return FALSE;
}

// Each page tells its view which process it is in: our GStreamer element here asks the program
// for the window its video goes to, and the program knows its web processes only by this.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    GVariant* pid = g_variant_new("(u)", static_cast<guint32>(::getpid()));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ori::shell::webext::kWebProcessMessage, pid),
                                         nullptr, nullptr, nullptr);
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, log_handler, nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
