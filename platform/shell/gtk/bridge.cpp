// The page bridge: the internals object injected into the program's own documents, the
// script-message handler that receives calls and replies to each one, and event delivery.
//
// The message handler lives in a script world of its own. Only the relay injected into the
// program's own top-level documents runs there, so neither a frame nor any document from
// elsewhere can reach it; the page's internals object talks to the relay through two DOM
// events. Every call is checked once more against the document committed in the window when it
// arrives, and its answer is the reply to that very message, so it reaches the document that
// made the call or nobody.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/shell/gtk/internal.h"
#include "platform/shell/page_message.h"
#include "src/common/log.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kHandlerName = "oriselle";
constexpr const char* kBridgeWorld = "oriselle-bridge";

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void run_script(WindowRec& w, const std::string& script) {
    if (!w.view || w.closing) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The script message reply of one call (loop thread only). The answer goes back as the reply's
// text, which the relay reads from the rejection it becomes, never as a script value. WebKit
// serializes a reply value in its own script context of the moment, and drops that context 10 s
// after its last use: a value made in the message's context for an answer that came later (a
// dialog the user took a while over, a long import) was read in a context of another group,
// which JavaScriptCore leaves undefined, and the old group's engine was torn down inside the
// reply, when the last reference to its context went.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;

    void send(const std::string& text) {
        if (!reply) return;
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        release();
    }
    void release() {
        if (reply) webkit_script_message_reply_unref(reply);
        reply = nullptr;
    }
};

// Answers exactly once, from any thread; the reply is sent on the loop thread.
class BridgeResponder final : public Responder {
public:
    BridgeResponder(std::shared_ptr<MainQueue> queue, PendingReply pending, std::string id)
        : queue_(std::move(queue)), pending_(pending), id_(std::move(id)) {}
    ~BridgeResponder() override {
        // Every path answers; should one not, the page still hears of it.
        if (!done_) answer(false, dump(nlohmann::json("命令没有返回结果")));
    }

    void resolve(std::string json) override {
        // Checked, not re-encoded: the answer keeps the member order its serializer wrote.
        if (!nlohmann::json::accept(json)) {
            reject("命令的返回值不是有效的 JSON");
            return;
        }
        answer(true, std::move(json));
    }
    void reject(std::string error) override { answer(false, dump(nlohmann::json(error))); }

private:
    void answer(bool ok, std::string payload) {
        if (done_.exchange(true)) return;
        std::string text = fmt::format("[{},{},{}]", id_, ok ? "true" : "false", payload);
        auto work = [pending = pending_, text = std::move(text)]() mutable { pending.send(text); };
        if (queue_->on_loop_thread()) work();
        else queue_->post(std::move(work));  // dropped at shutdown, with the page
    }

    std::shared_ptr<MainQueue> queue_;
    PendingReply pending_;
    std::string id_;
    std::atomic<bool> done_{false};
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& w = *static_cast<WindowRec*>(data);
    GtkShellState& s = *w.shell;
    PendingReply pending{webkit_script_message_reply_ref(reply)};
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw ? raw : "";
        g_free(raw);
    }
    PageCall call = decode_page_message(text);
    auto responder = std::make_shared<BridgeResponder>(s.queue, pending, call.id);
    if (call.error) {
        responder->reject(*call.error);
        return TRUE;
    }
    // The document that sent this is the one committed now: the relay runs only in the
    // program's own documents, and a document's messages arrive before the next one commits.
    if (!is_own_page_uri(w.committed_uri) || w.closing) {
        trace(fmt::format("bridge refused {}: {} from {}", w.spec.label, call.command, w.committed_uri));
        responder->reject(fmt::format("页面不是程序自己的页面，拒绝调用 {}", call.command));
        return TRUE;
    }
    trace(fmt::format("bridge call {}: {}", w.spec.label, call.command));
    // Nothing may escape into WebKit's C frames; a call that throws is still answered.
    try {
        if (call.command.find('|') != std::string::npos) {
            run_shell_command(s, w, call.command, call.args, responder);
        } else if (!s.command_handler ||
                   !s.command_handler(Invocation{call.command, to_json(call.args), w.spec.label, responder})) {
            responder->reject(fmt::format("命令 {} 不存在", call.command));
        }
    } catch (const std::exception& e) {
        responder->reject(fmt::format("命令 {} 执行异常: {}", call.command, e.what()));
    }
    return TRUE;
}

// Both scripts end at once outside the program's own top-level documents.
constexpr const char* kOwnDocument =
    R"JS(location.protocol === "oriselle:" && location.host === "localhost" && window.top === window)JS";

std::string internals_script(const std::string& label) {
    return fmt::format(R"JS((function () {{
  if (!({0})) return;
  var doc = document;
  var internals = {{
    label: {1},
    post: function (message) {{
      doc.dispatchEvent(new CustomEvent("oriselle-bridge:post", {{ detail: String(message) }}));
    }}
  }};
  doc.addEventListener("oriselle-bridge:answer", function (event) {{
    var answer = JSON.parse(event.detail);
    if (typeof internals.answer === "function") internals.answer(answer[0], answer[1], answer[2]);
  }});
  Object.defineProperty(window, "__ORISELLE_INTERNALS__", {{ value: internals, writable: false, configurable: false }});
}})();)JS",
                       kOwnDocument, dump(nlohmann::json(label)));
}

std::string relay_script() {
    return fmt::format(R"JS((function () {{
  if (!({0})) return;
  var handler = window.webkit.messageHandlers.{1};
  var doc = document;
  doc.addEventListener("oriselle-bridge:post", function (event) {{
    if (typeof event.detail !== "string") return;
    // A lone surrogate does not survive the way to UTF-8 (the message arrives spoilt): it becomes
    // U+FFFD here, as everywhere else the web platform turns script text into Unicode.
    var message = event.detail;
    if (typeof message.toWellFormed === "function") message = message.toWellFormed();
    else message = message.replace(/[\uD800-\uDFFF]+/g, function (run) {{
      var out = "";
      for (var i = 0; i < run.length; ++i) {{
        var c = run.charCodeAt(i);
        if (c < 0xDC00 && i + 1 < run.length && run.charCodeAt(i + 1) >= 0xDC00) {{ out += run.substr(i, 2); ++i; }}
        else out += "\uFFFD";
      }}
      return out;
    }});
    // The answer is the text of the reply, which arrives as the message of the rejection.
    handler.postMessage(message).then(function () {{}}, function (error) {{
      var answer = error && error.message;
      if (typeof answer === "string" && answer.charAt(0) === "[")
        doc.dispatchEvent(new CustomEvent("oriselle-bridge:answer", {{ detail: answer }}));
    }});
  }});
}})();)JS",
                       kOwnDocument, kHandlerName);
}

}  // namespace

void attach_bridge(GtkShellState&, WindowRec& w) {
    const std::string own_pages = std::string(kPageScheme) + "://localhost/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    std::string internals = internals_script(w.spec.label);
    WebKitUserScript* script = webkit_user_script_new(internals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
    std::string relay = relay_script();
    script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
    g_signal_connect(w.content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, kBridgeWorld);
}

void on_page_committed(WindowRec& w, const std::string& uri) {
    w.committed_uri = uri;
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
        if (!is_own_page_uri(w->committed_uri)) continue;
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
