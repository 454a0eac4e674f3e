// What pages send over the bridge: decoding (lenient where the script engine is), the one
// origin that may call, the shell commands' arguments, and the headless shell answering every
// call once with the members in the order they were written.
#include <gtest/gtest.h>

#include "platform/shell/page_message.h"
#include "platform/shell/shell_command_args.h"
#include "platform/shell/testing/headless_shell.h"

namespace ori::shell {
namespace {

// Appears in the expected outputs below wherever the decoder replaced an unusable sequence.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(PageMessage, DecodesCallsAndRepairsWhatTheScriptEngineWouldHaveRepaired) {
    // id holds the id's JSON text, so a number stays 1 and a text id keeps its quotes.
    struct Case {
        std::string text;
        std::string id;
        std::string command;
        std::string args;  // as decoded, dumped; empty when the call is refused
    };
    // Missing or null args decode as an empty object.
    const Case cases[] = {
        {R"({"id":1,"cmd":"list_gallery"})", "1", "list_gallery", "{}"},
        {R"({"id":4,"cmd":"x","args":null})", "4", "x", "{}"},
        {R"({"id":"k","cmd":"x","args":{}})", R"("k")", "x", "{}"},
        // A lone surrogate escape, also in a key nobody reads, and a lone low one.
        {R"({"id":2,"cmd":"remove_wallpaper","args":{"path":"/a","junk":"\ud800"}})", "2", "remove_wallpaper",
         R"({"path":"/a","junk":")" + kReplacement + R"("})"},
        {R"({"id":3,"cmd":"x","args":{"a":"\uDC00z\uD800\uD800"}})", "3", "x",
         R"({"a":")" + kReplacement + "z" + kReplacement + kReplacement + R"("})"},
        // A proper pair stays; an escaped backslash before "u" is not an escape at all.
        {R"({"id":5,"cmd":"x","args":{"a":"\ud83d\ude00","b":"\\ud800"}})", "5", "x",
         "{\"a\":\"\xF0\x9F\x98\x80\",\"b\":\"\\\\ud800\"}"},
        // Bytes that are not UTF-8.
        {"{\"id\":6,\"cmd\":\"x\",\"args\":{\"a\":\"\xFF\"}}", "6", "x", "{\"a\":\"" + kReplacement + "\"}"},
        // A raw lone surrogate as a lenient UTF-16 to UTF-8 conversion writes it.
        {"{\"id\":9,\"cmd\":\"x\",\"args\":{\"a\":\"\xED\xA0\x80z\"}}", "9", "x",
         "{\"a\":\"" + kReplacement + kReplacement + kReplacement + "z\"}"},
        // Members keep the page's order.
        {R"({"id":7,"cmd":"event|emit","args":{"event":"e","payload":{"z":1,"a":[2,{"y":0,"b":1}]}}})", "7",
         "event|emit", R"({"event":"e","payload":{"z":1,"a":[2,{"y":0,"b":1}]}})"},
    };
    for (const auto& c : cases) {
        // Every case must decode without error, because bad text is replaced rather than the call
        // being refused.
        PageCall call = decode_page_message(c.text);
        EXPECT_FALSE(call.error) << c.text << ": " << *call.error;
        EXPECT_EQ(call.id, c.id) << c.text;
        EXPECT_EQ(call.command, c.command) << c.text;
        // dump() shows both the repairs and that members keep the page's order.
        EXPECT_EQ(call.args.dump(), c.args) << c.text;
    }
}

TEST(PageMessage, MalformedCallsAreRefusedWithTheirIdWhenItCanBeRead) {
    // Pairs each message with the id its refusal must carry, which is null when no id can be read.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":8,"cmd":"x","args":[1]})", "8"},
        {R"({"id":9,"args":{}})", "9"},
        {R"({"id":10,"cmd":7})", "10"},
        {R"({"cmd":"x"})", "null"},
        {R"([1,2])", "null"},
        {"not json", "null"},
        {"", "null"},
    };
    for (const auto& [text, id] : cases) {
        PageCall call = decode_page_message(text);
        // The check is loose, since it only requires a refusal where an id was read, so the line
        // after the loop pins the array-args case.
        EXPECT_TRUE(call.error.has_value() || call.id == "null") << text;
        EXPECT_EQ(call.id, id) << text;
    }
    // args given as an array is an error and is not turned into an object.
    EXPECT_TRUE(decode_page_message(R"({"id":8,"cmd":"x","args":[1]})").error);
}

// Messages the parser cannot take still reach the call that sent them: a page whose call is
// answered with id null waits for ever.
TEST(PageMessage, MessagesThatAreNotJsonAreRefusedWithTheIdTheyCarry) {
    // name labels the case in failure output, and error_part is text the refusal must contain.
    struct Case {
        const char* name;
        std::string text;
        std::string id;
        std::string error_part;
    };
    // Even when parsing fails, the id is recovered from the top-level object: only a number or
    // text after the top-level key id counts, not an id inside args, inside a string or given as
    // an object.
    const Case cases[] = {
        {"cut short after a member", R"({"id":981,"cmd":"list_gallery",)", "981", "无效的调用"},
        {"cut short inside a text", R"({"id":982,"cmd":"remove_wallpaper","args":{"path":"/a/b)", "982", "无效的调用"},
        {"unbalanced brackets", R"({"id":983,"cmd":"x","args":{"a":[1,2}})", "983", "无效的调用"},
        {"a number no double holds", R"({"id":984,"cmd":"x","args":{"n":1e400}})", "984", "无效的调用"},
        {"a text id, with an escape", R"({"cmd":"x","id":"a\"b", "args":{)", R"("a\"b")", "无效的调用"},
        {"spaces around the colon", "{ \"id\" :\t985 ,\"cmd\":", "985", "无效的调用"},
        {"an id inside the arguments is not the call's", R"({"args":{"id":5},"cmd":"x",)", "null", "无效的调用"},
        {"the id's name inside a text", R"({"cmd":"\"id\":6","x":)", "null", "无效的调用"},
        {"an id that is no number or text", R"({"id":{"a":1},"cmd":)", "null", "无效的调用"},
        {"a message larger than the limit",
         R"({"id":986,"cmd":"event|emit","args":{"event":"e","payload":")" + std::string(kMaxMessageBytes, 'a') +
             "\"}}",
         "986", "4 MiB"},
        {"50 M nested brackets", R"({"id":987,"cmd":"x","args":)" + std::string(50'000'000, '['), "987", "4 MiB"},
        {"deep and cut short", R"({"id":988,"cmd":"x","args":)" + std::string(100'000, '['), "988", "512"},
    };
    // Oversized messages must name the 4 MiB limit, even 50 million brackets, and a deep message
    // cut short is reported by its depth with 512 rather than as a plain invalid call.
    for (const auto& c : cases) {
        PageCall call = decode_page_message(c.text);
        EXPECT_EQ(call.id, c.id) << c.name;
        ASSERT_TRUE(call.error) << c.name;
        EXPECT_NE(call.error->find(c.error_part), std::string::npos) << c.name << ": " << *call.error;
    }
}

// `depth` levels of arrays in place of a value: "[[…]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageMessage, DeepNestingIsRefusedWithItsIdNotFollowed) {
    // The call object counts as the first level, so the limit covers the whole message, not just
    // args.
    const std::size_t limit = kMaxMessageDepth;
    // Nests depth objects, each with the key k, around 0, to show that objects count toward depth
    // just as arrays do.
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"k":)";
        return text + "0" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string text;
        std::string id;
        std::string args;  // as decoded; empty when the call is refused
    };
    // The call object is the first level, "args" the second, a payload inside it the third.
    const Case cases[] = {
        {"args at the limit", R"({"id":1,"cmd":"x","args":{"a":)" + nested(limit - 2) + "}}", "1",
         R"({"a":)" + nested(limit - 2) + "}"},
        {"args one level over", R"({"id":2,"cmd":"x","args":{"a":)" + nested(limit - 1) + "}}", "2", ""},
        {"a command's arguments far over", R"({"id":3,"cmd":"list_gallery","args":{"a":)" + nested(60000) + "}}",
         "3", ""},
        {"an emitted payload at the limit",
         R"({"id":4,"cmd":"event|emit","args":{"event":"e","payload":)" + nested(limit - 2) + "}}", "4",
         R"({"event":"e","payload":)" + nested(limit - 2) + "}"},
        {"an emitted payload far over",
         R"({"id":"k","cmd":"event|emit","args":{"event":"e","payload":)" + nested(60000) + "}}", R"("k")", ""},
        {"objects count as arrays do", R"({"id":6,"cmd":"x","args":)" + objects(600) + "}", "6", ""},
        // Brackets inside a text are no nesting at all.
        {"brackets in a text", R"({"id":7,"cmd":"x","args":{"a":")" + nested(60000) + "\"}}", "7",
         R"({"a":")" + nested(60000) + "\"}"},
        {"the id after the deep part", R"({"cmd":"x","args":{"a":)" + nested(60000) + R"(},"id":8})", "8", ""},
    };
    // 'At the limit' means the call object, the args object and limit-2 arrays; one more array is
    // refused, and the id is still reported even when it comes after the deep part.
    for (const auto& c : cases) {
        PageCall call = decode_page_message(c.text);
        EXPECT_EQ(call.id, c.id) << c.name;
        if (c.args.empty()) {
            ASSERT_TRUE(call.error) << c.name;
            // Depth refusals carry 512 in their text.
            EXPECT_NE(call.error->find("512"), std::string::npos) << c.name << ": " << *call.error;
        } else {
            EXPECT_FALSE(call.error) << c.name << ": " << *call.error;
            // Accepted deep args come back unchanged.
            EXPECT_EQ(call.args.dump(), c.args) << c.name;
        }
    }
}

TEST(PageMessage, OnlyTheProgramsOwnPagesAreItsOrigin) {
    // Only the program's own scheme in lowercase with host localhost and a following slash counts;
    // a missing slash, a longer host, userinfo, another host, another or prefixed scheme, and
    // empty text all fail.
    for (const char* uri : {"oriselle://localhost/index.html", "oriselle://localhost/", "oriselle://localhost/a?b#c"})
        EXPECT_TRUE(is_own_page_uri(uri)) << uri;
    for (const char* uri : {"http://localhost/index.html", "oriselle://localhost", "oriselle://localhost.evil/",
                            "oriselle://localhost@evil/", "oriselle://evil/", "ORISELLE://localhost/", "file:///x",
                            "about:blank", "", "xoriselle://localhost/"})
        EXPECT_FALSE(is_own_page_uri(uri)) << uri;
}

TEST(ShellCommandArgs, TheOpenerTakesOnlyItsFourSchemesAndOnlyTheDefaultHandler) {
    // Only http, https, mailto and tel pass, in any letter case, and http needs '//'. A null
    // 'with' is accepted but one naming a program is refused, as is a url that is not text or is
    // missing.
    const std::pair<const char*, bool> cases[] = {
        {R"({"url":"https://example.com/a b"})", true}, {R"({"url":"HTTP://EXAMPLE.COM"})", true},
        {R"({"url":"mailto:a@b.c"})", true},            {R"({"url":"tel:+4912345"})", true},
        {R"({"url":"https://x","with":null})", true},   {R"({"url":"file:///etc/passwd"})", false},
        {R"({"url":"javascript:alert"})", false},       {R"({"url":"http:/x"})", false},
        {R"({"url":"ftp://x"})", false},                {R"({"url":"/usr/bin/xterm"})", false},
        {R"({"url":"https://x","with":"xterm"})", false}, {R"({"url":7})", false},
        {R"({})", false},
    };
    for (const auto& [args, allowed] : cases) {
        auto url = opener_url_arg(PageArgs::parse(args));
        EXPECT_EQ(url.has_value(), allowed) << args;
    }
    // The accepted url is returned as given, not lowercased.
    EXPECT_EQ(*opener_url_arg(PageArgs::parse(R"({"url":"HTTP://X/Y"})")), "HTTP://X/Y");
}

// ---- the headless shell ----

std::shared_ptr<AppContext> granted_context() {
    // Grants core, dialog and opener commands to main and wallpaper-* windows only, and the
    // identifier is what app|identifier answers.
    auto ctx = std::make_shared<AppContext>();
    ctx->product_name = "Oriselle";
    ctx->version = "0.2.6";
    ctx->identifier = "com.morvelane.app";
    Capability cap;
    cap.window_patterns = {"main", "wallpaper-*"};
    cap.permissions = {
        {"core", {"app|identifier", "event|emit", "window|is_visible", "window|inner_size"}},
        {"dialog", {"dialog|ask", "dialog|confirm", "dialog|message", "dialog|open", "dialog|save"}},
        {"opener", {"opener|open_url"}},
    };
    ctx->capabilities.push_back(cap);
    return ctx;
}

// Each test starts with the context set, an echo handler that counts its calls in handled, a
// hidden main window at 860x600 and a visible undecorated wallpaper-0 at 320x200.
class HeadlessPageCalls : public ::testing::Test {
protected:
    void SetUp() override {
        shell.set_context(granted_context());
        shell.set_command_handler([this](const Invocation& call) {
            if (call.command != "echo") return false;
            ++handled;
            call.responder->resolve(call.args.dump());
            return true;
        });
        WindowSpec main;
        main.label = "main";
        main.inner_size = std::pair{860.0, 600.0};
        main.visible = false;
        ASSERT_TRUE(shell.build_window(main));
        WindowSpec wall;
        wall.label = "wallpaper-0";
        wall.decorations = false;
        wall.inner_size = std::pair{320.0, 200.0};
        ASSERT_TRUE(shell.build_window(wall));
    }
    testing::HeadlessShell shell;
    int handled = 0;
};

TEST_F(HeadlessPageCalls, GrantedShellCommandsAnswerAsTheirCallersExpect) {
    // Dialog and opener commands answer only after these registrations, and the next test shows
    // them refused without.
    shell.register_dialogs();
    shell.register_opener();
    EXPECT_EQ(shell.simulate_page_call("main", "app|identifier", "{}").payload, "\"com.morvelane.app\"");
    // Without a label the call applies to the calling window, and main was built hidden.
    EXPECT_EQ(shell.simulate_page_call("main", "window|is_visible", "{}").payload, "false");
    EXPECT_EQ(shell.simulate_page_call("main", "window|is_visible", R"({"label":"wallpaper-0"})").payload, "true");
    EXPECT_EQ(shell.simulate_page_call("wallpaper-0", "window|inner_size", "{}").payload,
              R"({"width":320,"height":200})");
    EXPECT_EQ(shell.simulate_page_call("main", "window|inner_size", "{}").payload, R"({"width":860,"height":600})");
    // An unknown label is an error that names the label.
    auto gone = shell.simulate_page_call("main", "window|is_visible", R"({"label":"nope"})");
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.payload.find("nope"), std::string::npos);

    // With no queued answer, confirm answers false, and push_dialog_answer queues JSON text for
    // the next dialog call.
    EXPECT_EQ(shell.simulate_page_call("main", "dialog|confirm", R"({"message":"m"})").payload, "false");
    shell.push_dialog_answer("true");
    EXPECT_EQ(shell.simulate_page_call("main", "dialog|confirm", R"({"message":"m"})").payload, "true");
    shell.push_dialog_answer("\"/home/u/out.mp4\"");
    EXPECT_EQ(shell.simulate_page_call("main", "dialog|save", R"({"defaultPath":"out.mp4"})").payload,
              "\"/home/u/out.mp4\"");
    // All three dialog calls are recorded, including the first one that had no queued answer.
    auto calls = shell.dialog_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].command, "dialog|save");
    EXPECT_EQ(calls[2].args["defaultPath"], "out.mp4");

    EXPECT_TRUE(shell.simulate_page_call("main", "opener|open_url", R"({"url":"https://example.com"})").ok);
    // The file URL fails the opener's scheme check, so it never reaches opened_urls.
    EXPECT_FALSE(shell.simulate_page_call("main", "opener|open_url", R"({"url":"file:///etc/passwd"})").ok);
    EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"https://example.com"}));
    // Granted, but only to the granted windows.
    EXPECT_FALSE(shell.simulate_page_call("other", "app|identifier", "{}").ok);
}

TEST_F(HeadlessPageCalls, FacilitiesThatWereNotRegisteredAnswerNotAllowed) {
    for (const char* command : {"dialog|confirm", "dialog|save", "opener|open_url"}) {
        // Every command gets the same harmless args, so only the missing registration refuses
        // them, and each is still answered.
        auto answer = shell.simulate_page_call("main", command, R"({"url":"https://x"})");
        EXPECT_TRUE(answer.answered) << command;
        EXPECT_FALSE(answer.ok) << command;
    }
    EXPECT_TRUE(shell.dialog_calls().empty());
    EXPECT_TRUE(shell.opened_urls().empty());
}

TEST_F(HeadlessPageCalls, ADocumentFromElsewhereCallsNothingButIsAnswered) {
    // Marks the page as coming from elsewhere, so nothing reaches the handler, yet each call is
    // answered once.
    shell.set_page_is_local(false);
    for (const char* command : {"echo", "app|identifier", "list_gallery"}) {
        auto answer = shell.simulate_page_call("main", command, "{}");
        EXPECT_TRUE(answer.answered) << command;
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.answer_count, 1) << command;
    }
    EXPECT_EQ(handled, 0);
    shell.set_page_is_local(true);
    EXPECT_TRUE(shell.simulate_page_call("main", "echo", "{}").ok);
    EXPECT_EQ(handled, 1);
}

TEST_F(HeadlessPageCalls, RawMessagesAreAnsweredOnceAndKeepTheirMemberOrder) {
    // The raw text goes through decoding, so the lone surrogate is repaired and the call proceeds.
    auto repaired = shell.simulate_page_message("main", R"({"id":1,"cmd":"echo","args":{"ignored":"\ud800","b":1}})");
    ASSERT_TRUE(repaired.answered);
    EXPECT_TRUE(repaired.ok) << repaired.payload;
    EXPECT_EQ(repaired.answer_count, 1);
    EXPECT_EQ(repaired.json()["ignored"], kReplacement);
    // args given as text is refused but still answered.
    auto bad = shell.simulate_page_message("main", R"({"id":2,"cmd":"echo","args":"x"})");
    EXPECT_TRUE(bad.answered);
    EXPECT_FALSE(bad.ok);

    std::string debug;
    shell.listen_any("wallpaper:debug", [&](const std::string& payload) { debug = payload; });
    const std::string payload = R"({"label":"wallpaper-0","viewport":"320x200@1","videoRect":"none","mode":"empty"})";
    // The payload must reach the listener as the same text, with members in the page's order.
    auto emitted = shell.simulate_page_message(
        "wallpaper-0", R"({"id":3,"cmd":"event|emit","args":{"event":"wallpaper:debug","payload":)" + payload + "}}");
    EXPECT_TRUE(emitted.ok) << emitted.payload;
    EXPECT_EQ(debug, payload);

    // Nested too deeply: refused with an answer, nothing sent on.
    debug.clear();
    const int echoed = handled;
    // Sixty thousand levels, far above the depth limit.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    for (const std::string& text :
         {R"({"id":4,"cmd":"event|emit","args":{"event":"wallpaper:debug","payload":)" + deep + "}}",
          R"({"id":5,"cmd":"echo","args":{"a":)" + deep + "}}"}) {
        auto refused = shell.simulate_page_message("wallpaper-0", text);
        EXPECT_TRUE(refused.answered);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.answer_count, 1);
    }
    EXPECT_TRUE(debug.empty());
    // Neither the listener nor the echo handler was reached by the refused messages.
    EXPECT_EQ(handled, echoed);
}

}  // namespace
}  // namespace ori::shell
