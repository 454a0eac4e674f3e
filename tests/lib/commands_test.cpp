/*
 * Drives dispatch_command through the headless shell's simulated page calls from the "main" page.
 * Each call passes through the handler installed in SetUp and comes back as a PageAnswer, whose ok
 * flag and payload the tests inspect. The cases cover argument decoding (unsigned 32-bit integers,
 * optional text labels, missing keys) and guards that refuse work before a job starts. They also
 * cover URL and folder filtering before the shell opens anything, replies carrying invalid UTF-8,
 * unknown or miscased names, and the rule that each command answers once. Argument errors are
 * recognised by the shape of their payload, not by exact text.
 */
#include "src/lib/commands.h"

#include <fstream>

#include "src/wallpaper/media_state.h"
#include "tests/lib/lib_fixture.h"

namespace ori::testing {
namespace {

class CommandsTest : public LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        shell.set_context(small_context());
        // Routes every simulated page call into dispatch_command with the fixture's app, so flags
        // the tests set on the fixture are the ones the commands see.
        shell.set_command_handler([this](const shell::Invocation& call) { return dispatch_command(app, call); });
    }
    shell::testing::PageAnswer call(const std::string& command, const std::string& args) {
        return shell.simulate_page_call("main", command, args);
    }
    // An argument error is a failed answer whose payload starts with "命令 " plus the command name
    // (rfind at position 0 is a prefix test) and mentions the key anywhere. For example, a bad
    // targetWidth gives a payload starting "命令 optimize_start" and containing "targetWidth".
    static bool is_argument_error(const shell::testing::PageAnswer& answer, const std::string& command,
                                  const std::string& key) {
        return !answer.ok && answer.payload.rfind("命令 " + command, 0) == 0 &&
               answer.payload.find(key) != std::string::npos;
    }
};

TEST_F(CommandsTest, U32ArgumentsAcceptOnlyJsonIntegersInRange) {
    struct Case {
        const char* width;
        bool refused;
    };
    // These are refused: a negative value, a fraction, "1.0" even though it is integral, exponent
    // form, null, a string, a bool, and 2^32 and 2^64, which overflow u32. The two ends of the
    // range, 0 and 4294967295, are accepted.
    for (const Case& c : std::initializer_list<Case>{{"-1", true},
                                                     {"1.5", true},
                                                     {"1.0", true},
                                                     {"1e3", true},
                                                     {"null", true},
                                                     {"\"1\"", true},
                                                     {"true", true},
                                                     {"4294967296", true},
                                                     {"18446744073709551616", true},
                                                     {"0", false},
                                                     {"4294967295", false}}) {
        // Every other field is valid, so only targetWidth can cause an argument error. The path
        // does not exist, so an accepted width still fails, but later and with a different
        // message.
        std::string args = std::string(R"({"path":"/nowhere/a.mp4","targetHeight":720,"fpsNum":30,"fpsDen":1,)") +
                           R"("targetWidth":)" + c.width + "}";
        auto answer = call("optimize_start", args);
        ASSERT_TRUE(answer.answered) << c.width;
        // A single answer shows that decoding refusal and worker refusal never both reply to one
        // call.
        EXPECT_EQ(answer.answer_count, 1);
        // A value that passes decoding reaches the worker, which refuses the path on its own terms.
        EXPECT_EQ(is_argument_error(answer, "optimize_start", "targetWidth"), c.refused)
            << c.width << " -> " << answer.payload;
        // No call, refused or accepted, leaves transcode_running set.
        EXPECT_FALSE(transcode_running.load());
    }
    // A missing fpsDen is reported by its key, just like a wrongly typed value.
    auto missing = call("optimize_start", R"({"path":"/x","targetWidth":1,"targetHeight":1,"fpsNum":1})");
    EXPECT_TRUE(is_argument_error(missing, "optimize_start", "fpsDen")) << missing.payload;
}

TEST_F(CommandsTest, TextOrNullLabelMeansAllMonitorsAndOtherTypesAreRefused) {
    // An absent label, a null label, and unknown extra keys all mean every monitor.
    for (const char* args : {"{}", R"({"label":null})", R"({"label":null,"extra":5})"}) {
        auto answer = call("unset_wallpaper_on", args);
        EXPECT_TRUE(answer.ok) << args << " -> " << answer.payload;
    }
    for (const char* args : {R"({"label":3})", R"({"label":true})", R"({"label":["a"]})"}) {
        auto answer = call("unset_wallpaper_on", args);
        EXPECT_TRUE(is_argument_error(answer, "unset_wallpaper_on", "label")) << args << " -> " << answer.payload;
    }
    // set_wallpaper_on refuses a numeric label the same way. With only a null label the error
    // names path, so path is required there.
    auto numbered = call("set_wallpaper_on", R"({"path":"/x.mp4","label":7})");
    EXPECT_TRUE(is_argument_error(numbered, "set_wallpaper_on", "label")) << numbered.payload;
    auto no_path = call("set_wallpaper_on", R"({"label":null})");
    EXPECT_TRUE(is_argument_error(no_path, "set_wallpaper_on", "path")) << no_path.payload;
    // A string for the pause flag and a missing enabled key both fail; only ok is checked here,
    // not the payload shape.
    EXPECT_FALSE(call("set_user_paused", R"({"paused":"yes"})").ok);
    EXPECT_FALSE(call("set_fullscreen_pause", "{}").ok);
}

TEST_F(CommandsTest, FailedImportLeavesImportRunningFalse) {
    // The source path does not exist. Decoding succeeds, so the call fails, but not as an argument
    // error.
    auto answer = call("add_wallpaper", R"({"source":"/does/not/exist.mp4"})");
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(is_argument_error(answer, "add_wallpaper", "source")) << answer.payload;
    // import_running is false both after the failed import and after the decoding failure below.
    EXPECT_FALSE(import_running.load());
    auto bad = call("add_wallpaper", R"({"source":1})");
    EXPECT_TRUE(is_argument_error(bad, "add_wallpaper", "source"));
    EXPECT_FALSE(import_running.load());
}

TEST_F(CommandsTest, ThumbnailDuringMigrationIsRefusedBeforeAnyJob) {
    // The flag is cleared straight after the call so it cannot leak into later assertions. The
    // exact payload shows the refusal came from the migration guard.
    migration_running = true;
    auto answer = call("generate_thumbnail", R"({"path":"/a.mp4"})");
    migration_running = false;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "正在迁移存储位置，请稍候");
}

TEST_F(CommandsTest, OpenUrlAcceptsHttpAndHttpsOnlyAndPassesTheTextUnchanged) {
    struct Case {
        const char* url;
        bool accepted;
    };
    for (const Case& c : std::initializer_list<Case>{{"HTTPS://X", true},
                                                     {"http://", true},
                                                     {"Http://example.com/A?b=C", true},
                                                     {"https:/", false},
                                                     {"http:/x", false},
                                                     {"ftp://example.com", false},
                                                     {"mailto:a@b.c", false},
                                                     {"", false},
                                                     {" http://x", false}}) {
        auto answer = call("open_url_in_browser", nlohmann::json{{"url", c.url}}.dump());
        if (c.accepted) {
            EXPECT_TRUE(answer.ok) << c.url;
            // The shell receives the URL exactly as given, case included.
            EXPECT_EQ(shell.opened_urls().back(), c.url);
        } else {
            EXPECT_FALSE(answer.ok) << c.url;
            EXPECT_EQ(answer.payload, "仅支持 http/https 链接") << c.url;
        }
    }
    // Three accepted cases give exactly three opens, so no refused URL reached the shell.
    EXPECT_EQ(shell.opened_urls().size(), 3u);
    // The shell's failure message is passed back unchanged as the payload.
    shell.fail_open_url("无法打开链接");
    auto failed = call("open_url_in_browser", R"({"url":"https://x"})");
    EXPECT_EQ(failed.payload, "无法打开链接");
}

TEST_F(CommandsTest, OpenPathOnlyOpensExistingFolders) {
    std::ofstream(tmp.path() / "file.txt") << "x";
    // The symlink points at a real folder and is expected to be accepted below.
    std::filesystem::create_directory_symlink(tmp.path() / "local", tmp.path() / "link");
    // A NUL would cut the name down to an existing folder at the system call.
    const std::string nul_inside = (tmp.path() / "local").string() + std::string("\0x", 2);
    // A regular file, the empty string, a missing path and the NUL case all get the same message
    // and never reach the shell.
    for (const auto& path :
         {(tmp.path() / "file.txt").string(), std::string(), (tmp.path() / "missing").string(), nul_inside}) {
        auto answer = call("open_path_in_explorer", nlohmann::json{{"path", path}}.dump());
        EXPECT_FALSE(answer.ok) << path;
        EXPECT_EQ(answer.payload, "路径不是有效目录") << path;
    }
    EXPECT_TRUE(shell.opened_paths().empty());
    for (const auto& path : {(tmp.path() / "local").string(), (tmp.path() / "link").string()}) {
        auto answer = call("open_path_in_explorer", nlohmann::json{{"path", path}}.dump());
        EXPECT_TRUE(answer.ok) << path;
        // The shell gets the path text as given; for the link this is the link's own path, not its
        // target.
        EXPECT_EQ(shell.opened_paths().back(), path);
    }
    shell.fail_open_path("文件管理器打不开");
    EXPECT_EQ(call("open_path_in_explorer", nlohmann::json{{"path", tmp.path().string()}}.dump()).payload,
              "文件管理器打不开");
}

TEST_F(CommandsTest, InlineFlagsAndUnknownNames) {
    // get_user_paused answers the fixture flag as JSON text. optimize_cancel answers JSON null and
    // sets transcode_cancel, which is cleared again for the checks that follow.
    EXPECT_EQ(call("get_user_paused", "{}").payload, "false");
    user_paused = true;
    EXPECT_EQ(call("get_user_paused", "{}").payload, "true");
    user_paused = false;
    auto cancel = call("optimize_cancel", "{}");
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.payload, "null");
    EXPECT_TRUE(transcode_cancel.load());
    transcode_cancel = false;
    EXPECT_EQ(call("get_last_attach_error", "{}").payload, "null");

    // Called directly, dispatch_command returns false for a miscased name. Through the shell, such
    // a name still gets one failing answer.
    shell::Invocation upper{"Get_Settings", nlohmann::json::object(), "main", nullptr};
    EXPECT_FALSE(dispatch_command(app, upper));
    auto unknown = call("GET_USER_PAUSED", "{}");
    EXPECT_TRUE(unknown.answered);
    EXPECT_FALSE(unknown.ok);
}

TEST_F(CommandsTest, TextRepliesThatAreNotUtf8StillAnswerWithAValue) {
    // The attach error can carry bytes from outside the program (a device name, a system message).
    set_attach_error("附加失败: \xff\xfe 设备");
    auto answer = call("get_last_attach_error", "{}");
    clear_attach_error();
    ASSERT_TRUE(answer.ok) << answer.payload;
    // Each invalid byte becomes U+FFFD, here two bytes giving two replacement characters, so the
    // reply stays a valid JSON string instead of failing.
    EXPECT_EQ(answer.json().get<std::string>(), "附加失败: \uFFFD\uFFFD 设备");
}

TEST_F(CommandsTest, EveryCommandAnswersExactlyOnce) {
    // The list mixes commands that succeed with ones that fail, such as a numeric newRoot and a
    // missing file, so failing paths are counted too.
    const std::vector<std::pair<std::string, std::string>> calls{
        {"get_screens", "{}"},
        {"get_settings", "{}"},
        {"list_gallery", "{}"},
        {"get_backup_dir", "{}"},
        {"unset_wallpaper", "{}"},
        {"set_user_paused", R"({"paused":false})"},
        {"migrate_storage", R"({"newRoot":3})"},
        {"remove_wallpaper", R"({"path":"/nowhere/x.mp4"})"},
        {"get_wallpaper_media", R"({"label":"wallpaper-0"})"},
        {"delete_default_dirs", "{}"},
        {"set_fullscreen_pause", R"({"enabled":true})"},
    };
    for (const auto& [command, args] : calls) {
        auto answer = call(command, args);
        EXPECT_TRUE(answer.answered) << command;
        // Waiting for idle first lets background work finish, so a late second answer would show
        // up in answer_count.
        shell.wait_idle();
        EXPECT_EQ(shell.page_answers().back().answer_count, 1) << command;
    }
}

}  // namespace
}  // namespace ori::testing
