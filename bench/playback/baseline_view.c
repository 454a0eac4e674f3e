/* The playback benchmark's baseline: a bare WebKitGTK view rendering as the program's wallpaper
 * windows do (composited, the window painted straight from the page's frames with no double
 * buffer and no background of its own), showing a page of its own from file:// that plays the clip as the
 * wallpaper page does: <video autoplay muted loop> with object-fit: cover, filling an
 * undecorated window at 0,0.
 * SIGUSR1 pauses the video (for the paused measurement).
 * Usage: baseline_view PAGE.html WIDTH HEIGHT  (run.sh writes the page) */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static gboolean pause_video(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "document.querySelector('video').pause()", -1, NULL,
                                        NULL, NULL, NULL, NULL);
    return G_SOURCE_CONTINUE;
}

static void black_background(GtkWidget* window, gpointer data) {
    (void)data;
    const GdkRGBA black = {0.0, 0.0, 0.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &black);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

int main(int argc, char** argv) {
    if (argc != 4) {
        g_printerr("usage: %s PAGE.html WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    int width = atoi(argv[2]), height = atoi(argv[3]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(window, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "realize", G_CALLBACK(black_background), NULL);
    GtkWidget* view = webkit_web_view_new();
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGUSR1, pause_video, view);
    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
