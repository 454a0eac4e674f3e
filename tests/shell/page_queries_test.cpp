// The shell's own page commands that only read: the path helpers (text only, no file touched),
// the window queries, and showing an item in its folder, as the headless shell answers them with
// the same code the GTK shell uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/shell/page_paths.h"
#include "platform/shell/testing/headless_shell.h"
#include "platform/shell/window_queries.h"
#include "tests/shell/temp_dir.h"

namespace ori::shell {
namespace {

namespace fs = std::filesystem;

// Every case goes through answer_path_command with the lookup below; a success case must match the
// answered JSON text exactly, and a failure case only needs its error text to contain the given
// word, usually the name of the bad argument or folder.
TEST(PagePaths, HelpersWorkOnTheTextAlone) {
    // Knows only "appConfig" and "temp", and every other name gets nullopt, which is why "desktop"
    // and "nowhere" fail; the "temp" answer keeps its trailing slash, and resolve_directory with a
    // null path returns it unchanged.
    const BaseFolderLookup folders = [](const std::string& name) -> std::optional<fs::path> {
        if (name == "appConfig") return fs::path("/home/u/.config/com.morvelane.app");
        if (name == "temp") return fs::path("/tmp/");
        return std::nullopt;
    };
    struct Case {
        const char* command;
        const char* args;
        const char* answer;  // JSON; null: an error whose text holds `error`
        const char* error = nullptr;
    };
    // Traced cases: join keeps the last part's trailing slash ("/a/c/d/"), skips empty parts and
    // does not restart at a later absolute part ("a","","/b" gives "a/b"), while resolve restarts
    // there and drops the slash ("/a/c"); normalize stops ".." at the root ("/../x" gives "/x")
    // and answers "." when nothing is left; dirname ignores trailing slashes; basename keeps
    // ".mp4" when the suffix is the whole name; extname looks only at the last part and finds none
    // for a leading dot or "..".
    const Case cases[] = {
        {"path|join", R"({"paths":["/a","b/../c","./d/"]})", R"("/a/c/d/")"},
        {"path|join", R"({"paths":["a","","/b"]})", R"("a/b")"},
        {"path|join", R"({"paths":[]})", R"(".")"},
        {"path|join", R"({"paths":["..","a/../.."]})", R"("../..")"},
        {"path|join", R"({"paths":["/a",3]})", nullptr, "paths"},
        {"path|join", R"({"paths":"/a"})", nullptr, "paths"},
        {"path|resolve", R"({"paths":["x","/a/b","../c/"]})", R"("/a/c")"},
        {"path|resolve", R"({"paths":["/"]})", R"("/")"},
        {"path|normalize", R"({"path":"/a//b/./c/.."})", R"("/a/b")"},
        {"path|normalize", R"({"path":""})", R"(".")"},
        {"path|normalize", R"({"path":"/../x"})", R"("/x")"},
        {"path|normalize", R"({"path":"a/./"})", R"("a/")"},
        {"path|normalize", R"({"path":"a/.."})", R"(".")"},
        {"path|dirname", R"({"path":"/a/b.mp4"})", R"("/a")"},
        {"path|dirname", R"({"path":"/a/b//"})", R"("/a")"},
        {"path|dirname", R"({"path":"b.mp4"})", R"(".")"},
        {"path|dirname", R"({"path":"/b"})", R"("/")"},
        {"path|dirname", R"({"path":"/"})", R"("/")"},
        {"path|basename", R"({"path":"/a/b.mp4"})", R"("b.mp4")"},
        {"path|basename", R"({"path":"/a/b.mp4","ext":".mp4"})", R"("b")"},
        {"path|basename", R"({"path":"/a/.mp4","ext":".mp4"})", R"(".mp4")"},
        {"path|basename", R"({"path":"/a/b/","ext":null})", R"("b")"},
        {"path|basename", R"({"path":"/"})", R"("")"},
        {"path|extname", R"({"path":"/a/b.tar.gz"})", R"(".gz")"},
        {"path|extname", R"({"path":"/a/.bashrc"})", R"("")"},
        {"path|extname", R"({"path":"/a.b/c"})", R"("")"},
        {"path|extname", R"({"path":"c."})", R"(".")"},
        {"path|extname", R"({"path":".."})", R"("")"},
        {"path|is_absolute", R"({"path":"/a"})", "true"},
        {"path|is_absolute", R"({"path":"a/b"})", "false"},
        {"path|is_absolute", R"({"path":""})", "false"},
        {"path|dirname", R"({"path":7})", nullptr, "path"},
        {"path|resolve_directory", R"({"directory":"appConfig"})", R"("/home/u/.config/com.morvelane.app")"},
        {"path|resolve_directory", R"({"directory":"appConfig","path":"a/../settings.json"})",
         R"("/home/u/.config/com.morvelane.app/settings.json")"},
        {"path|resolve_directory", R"({"directory":"temp","path":null})", R"("/tmp/")"},
        {"path|resolve_directory", R"({"directory":"desktop"})", nullptr, "desktop"},
        {"path|resolve_directory", R"({"directory":"nowhere"})", nullptr, "nowhere"},
        {"path|resolve_directory", R"({"directory":3})", nullptr, "directory"},
        {"path|resolve_directory", R"({"directory":"temp","path":4})", nullptr, "path"},
    };
    for (const auto& c : cases) {
        auto answer = answer_path_command(c.command, PageArgs::parse(c.args), folders);
        if (c.answer) {
            // gtest streams the message only when the assertion fails, so answer.error() is read
            // only when there is no answer, and *answer below only when there is one.
            ASSERT_TRUE(answer) << c.command << " " << c.args << ": " << answer.error();
            EXPECT_EQ(*answer, c.answer) << c.command << " " << c.args;
        } else {
            ASSERT_FALSE(answer) << c.command << " " << c.args << ": " << *answer;
            EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
        }
    }
    // Relative parts resolve against the working folder.
    std::error_code ec;
    // The expected text goes through PageArgs(...).dump() so it is quoted and escaped as the
    // answer is; resolving "a" alone yields the working folder with "a" appended.
    EXPECT_EQ(*answer_path_command("path|resolve", PageArgs::parse(R"({"paths":["a"]})"), folders),
              PageArgs((fs::current_path(ec) / "a").string()).dump());
}

// Sets five variables, asks standard_base_folder for each name with identifier "com.x", roaming
// "/roam" and local "/local", then puts the old values back.
TEST(PagePaths, BaseFoldersFollowTheEnvironment) {
    struct Env {
        const char* name;
        const char* value;
    };
    // XDG_DATA_HOME is relative and is expected to be ignored, so "localData" falls back to HOME
    // plus ".local/share", giving "/home/u/.local/share".
    const Env env[] = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "relative/ignored"},
                       {"XDG_CACHE_HOME", "/c"}, {"TMPDIR", "/t"}};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const auto& e : env) {
        // Copied before setenv, since a later setenv may change the storage getenv's pointer
        // refers to; a variable that was not set is saved as nullopt and unset again at the end.
        const char* old = std::getenv(e.name);
        saved.emplace_back(e.name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(e.name, e.value, 1);
    }
    // "appConfig" and "appData" both answer the roaming argument "/roam" and "appLocalData" the
    // local one, while "appCache" is XDG_CACHE_HOME plus the identifier ("/c/com.x"); "data" is
    // expected to answer the same "/cfg" as "config".
    const std::pair<const char*, const char*> cases[] = {
        {"appConfig", "/roam"},          {"appData", "/roam"}, {"appLocalData", "/local"},
        {"appCache", "/c/com.x"},        {"home", "/home/u"},  {"config", "/cfg"},
        {"data", "/cfg"},                {"localData", "/home/u/.local/share"},
        {"cache", "/c"},                 {"temp", "/t"},
    };
    for (const auto& [name, want] : cases) {
        auto got = standard_base_folder(name, "com.x", fs::path("/roam"), fs::path("/local"));
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, want) << name;
    }
    EXPECT_FALSE(standard_base_folder("desktop", "com.x", fs::path("/roam"), fs::path("/local")));
    EXPECT_FALSE(standard_base_folder("appConfig", "com.x", std::nullopt, fs::path("/local")));
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
}

// Each test starts from a shell whose single capability grants the listed commands to "main" and
// to any "wallpaper-*" window, with two monitors side by side and one window of each kind built.
class HeadlessQueries : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = std::make_shared<AppContext>();
        ctx->identifier = "com.morvelane.app";
        Capability cap;
        cap.window_patterns = {"main", "wallpaper-*"};
        // The test below expects "menu|new" and "window|internal_toggle_maximize" to be refused
        // even though they are granted here, with a text other than the not-allowed one.
        cap.permissions = {{"core",
                            {"window|scale_factor", "window|title", "window|current_monitor", "window|outer_size",
                             "window|inner_position", "window|get_all_windows", "window|monitor_from_point",
                             "window|is_decorated", "window|is_minimized", "window|cursor_position",
                             "path|resolve_directory", "menu|new", "window|internal_toggle_maximize"}},
                           {"opener", {"opener|reveal_item_in_dir"}}};
        ctx->capabilities.push_back(cap);
        shell.set_context(ctx);
        // HDMI-1 starts at x 1920, right where DP-1 ends, so the point (1920, 5.5) lies on HDMI-1
        // and (-1, 0) on neither monitor, which answers null.
        shell.set_monitors({{"DP-1", 1920, 1080, 0, 0, 1.0}, {"HDMI-1", 3840, 2160, 1920, 0, 2.0}});
        shell.set_app_config_dir(tmp.path() / "roaming");
        WindowSpec main;
        main.label = "main";
        main.title = "Oriselle";
        // outer_size is expected as 876 by 639 for this window, 16 wider and 39 taller than this
        // inner size.
        main.inner_size = std::pair{860.0, 600.0};
        main.position = std::pair{100.0, 50.0};
        ASSERT_TRUE(shell.build_window(main));
        WindowSpec wall;
        wall.label = "wallpaper-HDMI-1";
        wall.title = "wall";
        wall.decorations = false;
        wall.position = std::pair{1920.0, 0.0};
        wall.inner_size = std::pair{3840.0, 2160.0};
        ASSERT_TRUE(shell.build_window(wall));
    }
    ::ori::testing::TempDir tmp;
    testing::HeadlessShell shell;
};

TEST_F(HeadlessQueries, WindowsAndMonitorsAsTheyAreNow) {
    const std::string hdmi = R"({"name":"HDMI-1","size":{"width":3840,"height":2160},"position":{"x":1920,"y":0},)"
                             R"("scaleFactor":2.0})";
    struct Case {
        const char* label;
        const char* command;
        const char* args;
        std::string answer;
    };
    // The first field is the calling window, and a "label" in args asks about another window, so
    // "main" reading the title of "wallpaper-HDMI-1" gets "wall"; a point off every monitor
    // answers null and still counts as a success.
    const Case rows[] = {
        {"main", "window|title", "{}", R"("Oriselle")"},
        {"main", "window|title", R"({"label":"wallpaper-HDMI-1"})", R"("wall")"},
        {"main", "window|scale_factor", "{}", "1.0"},
        {"wallpaper-HDMI-1", "window|scale_factor", "{}", "2.0"},
        {"wallpaper-HDMI-1", "window|current_monitor", "{}", hdmi},
        {"main", "window|outer_size", "{}", R"({"width":876,"height":639})"},
        {"main", "window|inner_position", "{}", R"({"x":100,"y":50})"},
        {"main", "window|is_decorated", R"({"label":"wallpaper-HDMI-1"})", "false"},
        {"main", "window|is_minimized", "{}", "false"},
        {"main", "window|get_all_windows", "{}", R"(["main","wallpaper-HDMI-1"])"},
        {"main", "window|monitor_from_point", R"({"x":1920,"y":5.5})", hdmi},
        {"main", "window|monitor_from_point", R"({"x":-1,"y":0})", "null"},
    };
    for (const auto& c : rows) {
        auto answer = shell.simulate_page_call(c.label, c.command, std::string(c.args));
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.payload;
        EXPECT_EQ(answer.payload, c.answer) << c.command << " " << c.args;
    }
    shell.simulate_minimize("main");
    EXPECT_EQ(shell.simulate_page_call("main", "window|is_minimized", "{}").payload, "true");
    // An unknown target label, like a coordinate given as text below, fails instead of answering
    // null.
    EXPECT_FALSE(shell.simulate_page_call("main", "window|title", R"({"label":"gone"})").ok);
    EXPECT_FALSE(shell.simulate_page_call("main", "window|monitor_from_point", R"({"x":"1"})").ok);
}

// A granted command the headless shell does not offer is refused with a text containing the marker
// checked below, while a command outside the grant, or any command from a window no pattern
// matches, gets exactly not_allowed_error(command, label).
TEST_F(HeadlessQueries, GrantedButNotOfferedAndNotGrantedAreToldApart) {
    auto menu = shell.simulate_page_call("main", "menu|new", "{}");
    EXPECT_FALSE(menu.ok);
    EXPECT_NE(menu.payload.find("不提供"), std::string::npos) << menu.payload;
    auto maximize = shell.simulate_page_call("main", "window|internal_toggle_maximize", "{}");
    EXPECT_FALSE(maximize.ok);
    EXPECT_NE(maximize.payload.find("不提供"), std::string::npos) << maximize.payload;
    // Outside the grant: the refusal names the command and the window.
    for (const auto& [label, command] : std::vector<std::pair<const char*, const char*>>{
             {"main", "window|set_title"}, {"other", "window|title"}, {"other", "path|resolve_directory"}}) {
        auto refused = shell.simulate_page_call(label, command, "{}");
        EXPECT_FALSE(refused.ok) << command;
        // "other" matches no pattern, so even "path|resolve_directory", granted to "main", is
        // refused for it.
        EXPECT_EQ(refused.payload, not_allowed_error(command, label));
    }
    auto config = shell.simulate_page_call("main", "path|resolve_directory", R"({"directory":"appConfig"})");
    EXPECT_EQ(config.payload, PageArgs((tmp.path() / "roaming").string()).dump());
}

TEST_F(HeadlessQueries, RevealingShowsOnlyItemsThatExist) {
    std::ofstream(tmp.path() / "clip.mp4") << "x";
    // Needs the opener facility, as every opener command.
    EXPECT_FALSE(shell.simulate_page_call("main", "opener|reveal_item_in_dir", R"({"path":"/"})").ok);
    shell.register_opener();
    const std::string clip = (tmp.path() / "clip.mp4").string();
    EXPECT_TRUE(shell.simulate_page_call("main", "opener|reveal_item_in_dir", PageArgs{{"path", clip}}.dump()).ok);
    // A missing file, a relative path, a number and no path at all must each fail and add nothing
    // to revealed_items, as the next check confirms.
    for (const std::string args : {PageArgs{{"path", (tmp.path() / "missing.mp4").string()}}.dump(),
                                   std::string(R"({"path":"relative/clip.mp4"})"), std::string(R"({"path":7})"),
                                   std::string("{}")})
        EXPECT_FALSE(shell.simulate_page_call("main", "opener|reveal_item_in_dir", args).ok) << args;
    EXPECT_EQ(shell.revealed_items(), std::vector<std::string>{clip});
    EXPECT_TRUE(shell.opened_paths().empty()) << "the item itself is never opened";
}

}  // namespace
}  // namespace ori::shell
