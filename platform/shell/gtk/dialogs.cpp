// The dialog facility for pages: the native file chooser (files with filters, one or several;
// a folder) and Yes/No or plain message boxes. All run without blocking the event loop; the
// answer goes back when the user has chosen.
#include <fmt/format.h>

#include "platform/shell/gtk/internal.h"

namespace ori::shell::gtk {

namespace {

std::string text_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// "mp4" -> "*.[mM][pP]4", so extensions match in any letter case.
std::string case_free_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

GtkWindow* parent_of(WindowRec& w) {
    return w.window && gtk_widget_get_visible(w.window) ? GTK_WINDOW(w.window) : nullptr;
}

struct OpenRequest {
    std::shared_ptr<Responder> responder;
    bool multiple = false;
};

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
    nlohmann::json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        nlohmann::json paths = nlohmann::json::array();
        for (GSList* f = files; f; f = f->next) {
            char* path = g_file_get_path(G_FILE(f->data));
            if (path) paths.push_back(path);
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
        if (request->multiple) answer = paths;
        else if (!paths.empty()) answer = paths[0];
    }
    request->responder->resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    g_object_unref(dialog);
}

struct MessageRequest {
    std::shared_ptr<Responder> responder;
    bool ask = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
    if (request->ask) request->responder->resolve(response == GTK_RESPONSE_YES ? "true" : "false");
    else request->responder->resolve("null");
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void run_open_dialog(GtkShellState&, WindowRec& w, const nlohmann::json& args, std::shared_ptr<Responder> responder) {
    bool directory = bool_arg(args, "directory");
    bool multiple = bool_arg(args, "multiple");
    std::string title = text_arg(args, "title");
    if (title.empty()) title = directory ? "选择文件夹" : "打开";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent_of(w), directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (auto filters = args.find("filters"); !directory && filters != args.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
                for (const auto& e : *exts)
                    if (e.is_string()) gtk_file_filter_add_pattern(filter, case_free_pattern(e.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
        }
    }
    auto* request = new OpenRequest{std::move(responder), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), request);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_dialog(GtkShellState&, WindowRec& w, const nlohmann::json& args, bool ask,
                        std::shared_ptr<Responder> responder) {
    std::string kind = text_arg(args, "kind");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(w), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                               text_arg(args, "message").c_str());
    std::string title = text_arg(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* request = new MessageRequest{std::move(responder), ask};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), request);
    gtk_widget_show(dialog);
}

}  // namespace ori::shell::gtk
