// The shell's own commands that pages call ("<area>|<name>"), behind the permission grant.
#include <fmt/format.h>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/page_message.h"
#include "platform/shell/permissions.h"

namespace ori::shell::gtk {

namespace {

std::string dump(const PageArgs& j) { return j.dump(-1, ' ', false, PageArgs::error_handler_t::replace); }

std::string text_json(const std::string& text) { return dump(PageArgs(text)); }

void window_query(GtkShellState& s, WindowRec& caller, const std::string& cmd, const PageArgs& args,
                  const std::shared_ptr<Responder>& responder) {
    std::string label = target_window_arg(args, caller.spec.label);
    auto w = find_window(s, label);
    if (!w || !w->window) return responder->reject(fmt::format("窗口 {} 不存在", label));
    if (cmd == "window|is_visible") {
        responder->resolve(gtk_widget_get_visible(w->window) ? "true" : "false");
        return;
    }
    // Physical pixels of the client area, as the window system has it now.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    nlohmann::ordered_json size{{"width", width * scale}, {"height", height * scale}};
    responder->resolve(dump(size));
}

}  // namespace

void run_shell_command(GtkShellState& s, WindowRec& w, const std::string& cmd, const PageArgs& args,
                       const std::shared_ptr<Responder>& responder) {
    auto context = s.ctx();
    if (!context || !shell_command_allowed(*context, w.spec.label, cmd, is_own_page_uri(w.committed_uri)))
        return responder->reject(not_allowed_error(cmd, w.spec.label));
    auto status_answer = [&](const Status& status) {
        if (status) responder->resolve("null");
        else responder->reject(status.error());
    };
    if (cmd == "app|version") {
        responder->resolve(text_json(context->version));
    } else if (cmd == "app|name") {
        responder->resolve(text_json(context->product_name));
    } else if (cmd == "app|identifier") {
        responder->resolve(text_json(context->identifier));
    } else if (cmd == "event|listen") {
        std::string event = text_arg(args, "event").value_or("");
        if (event.empty()) return responder->reject("缺少事件名");
        std::int64_t id = s.next_listener_id++;
        w.listeners[id] = {event, text_arg(args, "target").value_or("any") != "window"};
        responder->resolve(std::to_string(id));
    } else if (cmd == "event|unlisten") {
        auto it = args.find("id");
        if (it != args.end() && it->is_number_integer()) w.listeners.erase(it->get<std::int64_t>());
        responder->resolve("null");
    } else if (cmd == "event|emit" || cmd == "event|emit_to") {
        std::string event = text_arg(args, "event").value_or("");
        if (event.empty()) return responder->reject("缺少事件名");
        auto it = args.find("payload");
        // The payload goes on with its members in the order the page wrote them.
        std::string payload = it == args.end() ? "null" : dump(*it);
        std::optional<std::string> target;
        if (cmd == "event|emit_to") target = text_arg(args, "target").value_or("");
        deliver_event_now(s, event, payload, target);
        call_native_listeners(s, event, payload);
        responder->resolve("null");
    } else if ((cmd == "dialog|open" || cmd == "dialog|save") && s.dialogs_registered) {
        run_file_dialog(s, w, file_dialog_args(args), cmd == "dialog|save", responder);
    } else if ((cmd == "dialog|ask" || cmd == "dialog|confirm" || cmd == "dialog|message") && s.dialogs_registered) {
        MessageButtons buttons = cmd == "dialog|ask"       ? MessageButtons::YesNo
                                 : cmd == "dialog|confirm" ? MessageButtons::OkCancel
                                                           : MessageButtons::Ok;
        run_message_dialog(s, w, message_dialog_args(args), buttons, responder);
    } else if (cmd == "opener|open_url" && s.opener_registered) {
        auto url = opener_url_arg(args);
        if (!url) return responder->reject(url.error());
        status_answer(open_url_with_default(*url));
    } else if (cmd == "window|is_visible" || cmd == "window|inner_size") {
        window_query(s, w, cmd, args, responder);
    } else if (cmd == "autostart|enable" && s.autostart) {
        status_answer(s.autostart->enable());
    } else if (cmd == "autostart|disable" && s.autostart) {
        status_answer(s.autostart->disable());
    } else if (cmd == "autostart|is_enabled" && s.autostart) {
        auto enabled = s.autostart->is_enabled();
        if (enabled) responder->resolve(*enabled ? "true" : "false");
        else responder->reject(enabled.error());
    } else {
        responder->reject(not_allowed_error(cmd, w.spec.label));
    }
}

}  // namespace ori::shell::gtk
