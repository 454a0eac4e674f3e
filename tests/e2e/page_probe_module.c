// A GTK module for the end-to-end tests of the main page: loaded into the real program with
// GTK_MODULES, it runs scripts in the main window's page when asked and writes down their
// answers, so that a test can drive the real engine with real keys and pointer (xdotool) and
// read what the page did.
//
// Requests: lines "<id> <script>" on the pipe named by ORI_PAGE_PROBE_IN. Answers: lines
// "<id> <JSON of the script's value>" (or "<id> !<error>") appended to ORI_PAGE_PROBE_OUT.
// The request "<id> !inspector" opens WebKit's inspector of the main page in a window of its own
// (the page's settings must allow it: ORISELLE_DEVTOOLS); its answer is whether one is shown.
// Only the process whose program file is named ORI_PAGE_PROBE_PROGRAM takes part; the
// variable GTK_MODULES is dropped at once, so that the web processes never load the module.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* answers_path;

struct Request {
    char* id;
    char* script;
};

static void find_view(GtkWidget* widget, gpointer out) {
    WebKitWebView** found = out;
    if (*found) return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        *found = WEBKIT_WEB_VIEW(widget);
        return;
    }
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_view, out);
}

static WebKitWebView* main_view(void) {
    WebKitWebView* view = NULL;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !view; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title && strcmp(title, "Oriselle") == 0) find_view(GTK_WIDGET(l->data), &view);
    }
    g_list_free(toplevels);
    return view;
}

static void answer(const char* id, const char* text) {
    FILE* out = fopen(answers_path, "a");
    if (!out) return;
    fprintf(out, "%s %s\n", id, text);
    fclose(out);
}

static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    char* id = data;
    GError* error = NULL;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        char* text = g_strdup_printf("!%s", error ? error->message : "no value");
        for (char* p = text; *p; ++p)
            if (*p == '\n') *p = ' ';
        answer(id, text);
        g_free(text);
        g_clear_error(&error);
    } else {
        char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        answer(id, json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    g_free(id);
}

static gboolean run_request(gpointer data) {
    struct Request* request = data;
    WebKitWebView* view = main_view();
    if (!view) {
        answer(request->id, "!no main window");
        g_free(request->id);
    } else if (strcmp(request->script, "!inspector") == 0) {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        webkit_web_inspector_detach(inspector);
        webkit_web_inspector_show(inspector);
        answer(request->id, webkit_web_inspector_get_web_view(inspector) ? "true" : "false");
        g_free(request->id);
    } else {
        webkit_web_view_evaluate_javascript(view, request->script, -1, NULL, NULL, NULL, evaluated, request->id);
    }
    g_free(request->script);
    g_free(request);
    return G_SOURCE_REMOVE;
}

static gpointer read_requests(gpointer data) {
    const char* pipe_path = data;
    for (;;) {
        FILE* in = fopen(pipe_path, "r");
        if (!in) return NULL;
        char* line = NULL;
        size_t size = 0;
        while (getline(&line, &size, in) > 0) {
            line[strcspn(line, "\n")] = '\0';
            char* space = strchr(line, ' ');
            if (!space) continue;
            *space = '\0';
            struct Request* request = g_new0(struct Request, 1);
            request->id = g_strdup(line);
            request->script = g_strdup(space + 1);
            g_main_context_invoke(NULL, run_request, request);
        }
        free(line);
        fclose(in);
    }
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
    (void)argc;
    (void)argv;
    const char* in = g_getenv("ORI_PAGE_PROBE_IN");
    const char* out = g_getenv("ORI_PAGE_PROBE_OUT");
    const char* program = g_getenv("ORI_PAGE_PROBE_PROGRAM");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || !in || !out || !program) return;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    if (strcmp(base ? base + 1 : exe, program) != 0) return;
    g_unsetenv("GTK_MODULES");
    answers_path = g_strdup(out);
    g_thread_unref(g_thread_new("page-probe", read_requests, g_strdup(in)));
}
