// The dialog facility for pages: the native file chooser (open files with filters, one or
// several; a folder; save) and Yes/No, OK/Cancel or plain message boxes. All run without
// blocking the event loop; the answer goes back when the user has chosen.
#include <fmt/format.h>

#include <filesystem>

#include "platform/shell/gtk/internal.h"

namespace ori::shell::gtk {

namespace {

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
            // Digits, dots and every other byte, each byte of a multi-byte UTF-8 character
            // included, are copied unchanged.
            pattern += c;
        }
    }
    return pattern;
}

GtkWindow* parent_of(WindowRec& w) {
    // A hidden window gives no parent, so the dialog is not tied to a window the user cannot see.
    return w.window && gtk_widget_get_visible(w.window) ? GTK_WINDOW(w.window) : nullptr;
}

// Allocated by run_file_dialog and owned from then on by on_file_response, which frees it.
struct FileRequest {
    std::shared_ptr<Responder> responder;
    bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership back, so the request is freed on return whatever the response was.
    std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
    nlohmann::json answer = nullptr;
    // Cancel, closing the dialog, or any other response leaves the answer null.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        nlohmann::json paths = nlohmann::json::array();
        for (GSList* f = files; f; f = f->next) {
            char* path = g_file_get_path(G_FILE(f->data));
            // Files with no local path are skipped, so a multiple answer may hold fewer paths than
            // were chosen, and a single one may be null.
            if (path) paths.push_back(path);
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
        if (request->multiple) answer = paths;
        else if (!paths.empty()) answer = paths[0];
    }
    request->responder->resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Drops the reference gtk_file_chooser_native_new handed to run_file_dialog.
    g_object_unref(dialog);
}

// Starts the chooser at `default_path`: a folder opens in it; a file path opens in its folder
// (and, when saving, proposes its name); a bare name is only proposed as the name to save.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool save) {
    std::error_code ec;
    std::filesystem::path path(default_path);
    // An existing folder is checked first, so it is opened itself and never proposed as a name to
    // save. The error_code overload keeps a failed stat from throwing.
    if (path.is_absolute() && std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    // A relative path sets no folder, but its last part is still proposed when saving:
    // "notes/a.txt" proposes "a.txt".
    if (path.is_absolute() && std::filesystem::is_directory(path.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (save && !path.filename().empty()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

struct MessageRequest {
    std::shared_ptr<Responder> responder;
    MessageButtons buttons = MessageButtons::Ok;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
    // Each button set maps its affirmative response to true and anything else, closing the box
    // included, to false. A plain message box answers null.
    switch (request->buttons) {
        case MessageButtons::YesNo: request->responder->resolve(response == GTK_RESPONSE_YES ? "true" : "false"); break;
        case MessageButtons::OkCancel: request->responder->resolve(response == GTK_RESPONSE_OK ? "true" : "false"); break;
        case MessageButtons::Ok: request->responder->resolve("null"); break;
    }
    // The dialog is destroyed only after the responder has been given its answer.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void run_file_dialog(GtkShellState&, WindowRec& w, const FileDialogArgs& args, bool save,
                     std::shared_ptr<Responder> responder) {
    // Folder and multiple selection apply only to opening; a save dialog ignores both flags.
    bool directory = !save && args.directory;
    bool multiple = !save && args.multiple;
    std::string title = args.title.value_or("");
    // An absent or empty title falls back to a default that depends on the mode.
    if (title.empty()) title = save ? "保存" : directory ? "选择文件夹" : "打开";
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent_of(w), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Folder creation is offered only when saving or picking a folder.
    if (save || directory) gtk_file_chooser_set_create_folders(chooser, args.can_create_directories);
    if (args.default_path) apply_default_path(chooser, *args.default_path, save);
    // A folder chooser gets no file filters.
    if (!directory) {
        for (const auto& f : args.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Each extension adds one pattern to the same filter, so {"jpg","png"} matches
            // *.[jJ][pP][gG] or *.[pP][nN][gG].
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_free_pattern(e).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
        }
    }
    // Freed by on_file_response when the dialog's response arrives.
    auto* request = new FileRequest{std::move(responder), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), request);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_dialog(GtkShellState&, WindowRec& w, const MessageDialogArgs& args, MessageButtons buttons,
                        std::shared_ptr<Responder> responder) {
    GtkMessageType type = args.kind == "warning" ? GTK_MESSAGE_WARNING
                          : args.kind == "error" ? GTK_MESSAGE_ERROR
                                                 : GTK_MESSAGE_INFO;
    // With any custom label, the buttons are added by hand instead of the stock set. They keep the
    // stock response ids, so on_message_response reads both kinds alike.
    bool custom = args.ok_label || args.cancel_label;
    GtkButtonsType stock = buttons == MessageButtons::YesNo      ? GTK_BUTTONS_YES_NO
                           : buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                 : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(w), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, custom ? GTK_BUTTONS_NONE : stock, "%s", args.message.c_str());
    if (custom) {
        bool yes_no = buttons == MessageButtons::YesNo;
        // The cancel or No button is added first, then the affirmative one. A plain message box
        // gets only the affirmative button, labelled from ok_label or the default.
        if (buttons != MessageButtons::Ok)
            gtk_dialog_add_button(GTK_DIALOG(dialog), args.cancel_label.value_or(yes_no ? "否" : "取消").c_str(),
                                  yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), args.ok_label.value_or(yes_no ? "是" : "确定").c_str(),
                              yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    }
    if (args.title && !args.title->empty()) gtk_window_set_title(GTK_WINDOW(dialog), args.title->c_str());
    // Freed in on_message_response, before the dialog is destroyed.
    auto* request = new MessageRequest{std::move(responder), buttons};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), request);
    gtk_widget_show(dialog);
}

}  // namespace ori::shell::gtk
