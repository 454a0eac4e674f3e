// A document from elsewhere in a window of the program. The driver gets one in past the
// navigation policy (as if that had failed), then checks that the document sees no bridge, and
// that a call it gets into the bridge's own script world even so is refused with an answer and
// reaches no command.
#include "tests/shell_gtk/foreign_page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

namespace ori::driver {

namespace {

constexpr const char* kTitle = "foreign";

const char* const kForeignPage = R"HTML(<!doctype html><html><head><title>loading</title></head><body>
<script>
  var internals = typeof window.__ORISELLE_INTERNALS__;
  var handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.oriselle);
  document.title = "seen:" + internals + "," + handler;
</script></body></html>)HTML";

// What a page would post if it could reach the handler: a program command.
const char* const kSneakedCall = R"JS(
  window.webkit.messageHandlers.oriselle.postMessage(JSON.stringify({
    id: 1, cmd: "report", args: { name: "foreign-call", ok: false, detail: "a foreign document reached a command" }
  })).then(function (a) { document.title = "resolved:" + a; }, function (e) { document.title = "answer:" + e.message; });
)JS";

WebKitWebView* find_view() {
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !view; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (title && std::string_view(title) == kTitle && child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

// Runs `work` on the event loop and returns what it returned.
std::string on_loop(shell::GtkShell& shell, std::function<std::string()> work) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    if (!shell.run_on_main_thread([promise, work] { promise->set_value(work()); })) return "";
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "";
}

// The view's title once it begins with one of `prefixes`, or what it was after 30 s.
std::string wait_for_title(shell::GtkShell& shell, std::initializer_list<std::string_view> prefixes) {
    std::string title;
    for (int i = 0; i < 300; ++i) {
        title = on_loop(shell, [] {
            WebKitWebView* view = find_view();
            const char* t = view ? webkit_web_view_get_title(view) : nullptr;
            return std::string(t ? t : "");
        });
        for (auto prefix : prefixes)
            if (title.starts_with(prefix)) return title;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return title;
}

}  // namespace

void check_foreign_document(shell::GtkShell& shell, Checks& checks) {
    shell::WindowSpec spec;
    spec.label = "wallpaper-foreign";  // a label the grant covers: only the origin refuses
    spec.page = "none.html";
    spec.title = kTitle;
    spec.visible = false;
    spec.inner_size = std::pair{200.0, 100.0};
    if (auto built = shell.build_window(spec); !built) {
        checks.record("foreign-blind", false, built.error());
        return;
    }
    std::string loaded = on_loop(shell, [] {
        WebKitWebView* view = find_view();
        if (!view) return std::string("no view");
        // As if the navigation policy had let it through.
        guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), removed = 0;
        while (gulong handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, signal, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_disconnect(view, handler);
            ++removed;
        }
        webkit_web_view_load_html(view, kForeignPage, "http://foreign.test/page.html");
        return fmt::format("policy handlers removed: {}", removed);
    });
    std::string seen = wait_for_title(shell, {"seen:"});
    checks.record("foreign-blind", seen == "seen:undefined,undefined", loaded + " " + seen);
    on_loop(shell, [] {
        if (WebKitWebView* view = find_view())
            webkit_web_view_evaluate_javascript(view, kSneakedCall, -1, "oriselle-bridge", nullptr, nullptr, nullptr,
                                                nullptr);
        return std::string();
    });
    std::string answer = wait_for_title(shell, {"answer:", "resolved:"});
    checks.record("foreign-refused", answer.starts_with("answer:[1,false,\""), answer);
    (void)shell.destroy_window(spec.label);
}

}  // namespace ori::driver
