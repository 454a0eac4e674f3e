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
// It also tells the program which process each page is in (see on_page_created).
#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "platform/shell/gtk/webext/messages.h"

namespace {

constexpr const char* kNoBusWarning = "Unable to connect to D-Bus session bus";

// The engine warns of the missing bus at each media element; that is intended here.
void log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (message && std::strncmp(message, kNoBusWarning, std::strlen(kNoBusWarning)) == 0) return;
    g_log_default_handler(domain, level, message, data);
}

// Each page tells its view which process it is in: our GStreamer element here asks the program
// for the window its video goes to, and the program knows its web processes only by this.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    GVariant* pid = g_variant_new("(u)", static_cast<guint32>(::getpid()));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ori::shell::webext::kWebProcessMessage, pid),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, log_handler, nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
