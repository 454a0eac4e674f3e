// The page bridge: the internals object injected at document start, the script-message
// handler that receives calls, the answers and event deliveries (small scripts run in the
// page), and the shell's own commands behind the permission grant.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/permissions.h"
#include "src/common/log.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kHandlerName = "oriselle";

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void run_script(WindowRec& w, const std::string& script) {
    if (!w.view || w.closing) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Answers exactly once, from any thread; the script runs on the loop thread and only in the
// page load that made the call.
class BridgeResponder final : public Responder {
public:
    BridgeResponder(std::shared_ptr<MainQueue> queue, std::weak_ptr<WindowRec> window, std::uint64_t generation,
                    std::string id)
        : queue_(std::move(queue)), window_(std::move(window)), generation_(generation), id_(std::move(id)) {}

    void resolve(std::string json) override {
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (parsed.is_discarded()) {
            reject("命令的返回值不是有效的 JSON");
            return;
        }
        answer(true, dump(parsed));
    }
    void reject(std::string error) override { answer(false, dump(nlohmann::json(error))); }

private:
    void answer(bool ok, std::string payload) {
        if (done_.exchange(true)) return;
        std::string script =
            fmt::format("window.__ORISELLE_INTERNALS__.answer({}, {}, {});", id_, ok ? "true" : "false", payload);
        auto work = [window = window_, generation = generation_, script = std::move(script)] {
            auto w = window.lock();
            if (w && w->generation == generation) run_script(*w, script);
        };
        if (queue_->on_loop_thread()) work();
        else queue_->post(std::move(work));
    }

    std::shared_ptr<MainQueue> queue_;
    std::weak_ptr<WindowRec> window_;
    std::uint64_t generation_;
    std::string id_;
    std::atomic<bool> done_{false};
};

bool page_is_local(const WindowRec& w) {
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    return uri && std::string_view(uri).starts_with(std::string(GtkShell::kPageScheme) + "://localhost/");
}

std::string arg_string(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void shell_command(GtkShellState& s, WindowRec& w, const std::string& cmd, const nlohmann::json& args,
                   const std::shared_ptr<Responder>& responder) {
    auto context = s.ctx();
    if (!shell_command_allowed(*context, w.spec.label, cmd, page_is_local(w))) {
        responder->reject(fmt::format("命令 {} 不允许窗口 {} 调用", cmd, w.spec.label));
        return;
    }
    auto status_answer = [&](const Status& status) {
        if (status) responder->resolve("null");
        else responder->reject(status.error());
    };
    if (cmd == "app|version") {
        responder->resolve(dump(context->version));
    } else if (cmd == "app|name") {
        responder->resolve(dump(context->product_name));
    } else if (cmd == "event|listen") {
        std::string event = arg_string(args, "event");
        if (event.empty()) return responder->reject("缺少事件名");
        std::int64_t id = s.next_listener_id++;
        w.listeners[id] = {event, arg_string(args, "target") != "window"};
        responder->resolve(std::to_string(id));
    } else if (cmd == "event|unlisten") {
        auto it = args.find("id");
        if (it != args.end() && it->is_number_integer()) w.listeners.erase(it->get<std::int64_t>());
        responder->resolve("null");
    } else if (cmd == "event|emit" || cmd == "event|emit_to") {
        std::string event = arg_string(args, "event");
        if (event.empty()) return responder->reject("缺少事件名");
        auto it = args.find("payload");
        std::string payload = it == args.end() ? "null" : dump(*it);
        std::optional<std::string> target;
        if (cmd == "event|emit_to") target = arg_string(args, "target");
        deliver_event_now(s, event, payload, target);
        call_native_listeners(s, event, payload);
        responder->resolve("null");
    } else if (cmd == "dialog|open" && s.dialogs_registered) {
        run_open_dialog(s, w, args, responder);
    } else if ((cmd == "dialog|ask" || cmd == "dialog|message") && s.dialogs_registered) {
        run_message_dialog(s, w, args, cmd == "dialog|ask", responder);
    } else if (cmd == "autostart|enable" && s.autostart) {
        status_answer(s.autostart->enable());
    } else if (cmd == "autostart|disable" && s.autostart) {
        status_answer(s.autostart->disable());
    } else if (cmd == "autostart|is_enabled" && s.autostart) {
        auto enabled = s.autostart->is_enabled();
        if (enabled) responder->resolve(*enabled ? "true" : "false");
        else responder->reject(enabled.error());
    } else {
        responder->reject(fmt::format("命令 {} 不允许窗口 {} 调用", cmd, w.spec.label));
    }
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    GtkShellState& s = *w.shell;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number()) return;  // cannot be answered
    auto responder =
        std::make_shared<BridgeResponder>(s.queue, w.weak_from_this(), w.generation, dump(*id));
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return responder->reject("无效的调用");
    nlohmann::json args = nlohmann::json::object();
    if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
        if (!a->is_object()) return responder->reject("调用参数必须是对象");
        args = *a;
    }
    std::string name = cmd->get<std::string>();
    trace(fmt::format("bridge call {}: {}", w.spec.label, name));
    if (name.find('|') != std::string::npos) return shell_command(s, w, name, args, responder);
    if (!s.command_handler || !s.command_handler(Invocation{name, std::move(args), w.spec.label, responder}))
        responder->reject(fmt::format("命令 {} 不存在", name));
}

std::string internals_script(const std::string& label) {
    return fmt::format(R"JS((function () {{
  var handler = window.webkit.messageHandlers.{0};
  var internals = {{
    label: {1},
    post: function (message) {{ handler.postMessage(String(message)); }}
  }};
  Object.defineProperty(window, "__ORISELLE_INTERNALS__", {{ value: internals, writable: false, configurable: false }});
}})();)JS",
                       kHandlerName, dump(nlohmann::json(label)));
}

}  // namespace

void attach_bridge(GtkShellState&, WindowRec& w) {
    std::string source = internals_script(w.spec.label);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
    g_signal_connect(w.content, (std::string("script-message-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_message), &w);
    webkit_user_content_manager_register_script_message_handler(w.content, kHandlerName);
}

void on_page_load_started(WindowRec& w) {
    ++w.generation;
    w.listeners.clear();
}

void deliver_event_now(GtkShellState& s, const std::string& event, const std::string& payload_json,
                       const std::optional<std::string>& target) {
    std::vector<std::shared_ptr<WindowRec>> all;
    {
        std::lock_guard lock(s.windows_mutex);
        all = s.windows;
    }
    std::string target_js = target ? dump(nlohmann::json(*target)) : "null";
    std::string script = fmt::format("window.__ORISELLE_INTERNALS__.event({}, {}, {});", dump(nlohmann::json(event)),
                                     payload_json, target_js);
    for (auto& w : all) {
        bool wanted = false;
        for (const auto& [id, listener] : w->listeners)
            if (listener.event == event && (listener.any || !target || *target == w->spec.label)) {
                wanted = true;
                break;
            }
        if (wanted) run_script(*w, script);
    }
}

void call_native_listeners(GtkShellState& s, const std::string& event, const std::string& payload_json) {
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(s.listeners_mutex);
        auto it = s.native_listeners.find(event);
        if (it != s.native_listeners.end()) listeners = it->second;
    }
    for (auto& listener : listeners) listener(payload_json);
}

}  // namespace ori::shell::gtk
