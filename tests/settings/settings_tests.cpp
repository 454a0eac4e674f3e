/*
 * Exercises the settings module from raw text to files on disk. A table of input texts checks what
 * parse_settings accepts, what it treats as damaged, and what it fills with defaults. Exact-string
 * checks fix the pretty and compact writer formats and the utf8_lossy output. A fixture points a
 * headless shell's config and local-data folders into a fresh temporary folder, so save, load,
 * assignment edits and storage-folder resolution all run against real files. Error paths are
 * forced with a file-size limit, read-only permissions and files placed where folders belong; each
 * test then checks the message, that the old file is unchanged, that no stray file remains, and
 * the global fullscreen_pause_enabled mirror.
 */
#include "src/settings/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/testing/headless_shell.h"
#include "src/settings/json_text.h"
#include "tests/settings/temp_dir.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a Settings with all three stored fields set, so expectations can be compared whole
// through Settings equality.
Settings make_settings(bool pause, std::map<std::string, std::string> map, std::optional<std::string> root) {
    Settings s;
    s.fullscreenPause = pause;
    s.wallpaperAssignments = std::move(map);
    s.storageRoot = std::move(root);
    return s;
}

// ---------------------------------------------------------------- reader rules

struct ReaderCase {
    // Label passed to SCOPED_TRACE, so a failing case is named in the output.
    const char* what;
    // Raw input kept as std::string so that cases can hold embedded NUL bytes and invalid UTF-8.
    std::string text;
    std::optional<Settings> expected;  // nullopt: the file counts as damaged
};

// The table shows these rules. Missing keys keep their defaults. A repeated known key damages the
// file, while repeated unknown keys are accepted and a repeated map label takes the later value.
// Unknown keys are skipped only if their value is valid JSON. A top-level array is read by
// position and may hold at most three elements. Any escaped NUL inside a stored string damages the
// file.
TEST(SettingsReader, FollowsTheReaderRules) {
    // A default Settings has fullscreenPause true, an empty map and no storageRoot, as the "later
    // label wins" and "unknown key" rows show.
    const Settings defaults;
    const std::vector<ReaderCase> cases = {
        {"full object", R"({"fullscreenPause":false,"wallpaperAssignments":{"a":"C:\\x.mp4"},"storageRoot":"D:\\r"})",
         make_settings(false, {{"a", "C:\\x.mp4"}}, "D:\\r")},
        {"white space around", " \t\r\n{\"fullscreenPause\":false}\r\n\t ", make_settings(false, {}, std::nullopt)},
        {"missing keys take defaults", "{}", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"fullscreenPause\":false}", std::nullopt},
        {"trailing comma", R"({"fullscreenPause":false,})", std::nullopt},
        {"second top-level value", R"({"fullscreenPause":false} {})", std::nullopt},
        {"trailing garbage", R"({"fullscreenPause":false}x)", std::nullopt},
        {"comment", "// note\n{}", std::nullopt},
        {"repeated known key", R"({"fullscreenPause":true,"fullscreenPause":false})", std::nullopt},
        {"repeated storageRoot", R"({"storageRoot":null,"storageRoot":null})", std::nullopt},
        {"repeated unknown key", R"({"x":1,"x":2,"fullscreenPause":false})", make_settings(false, {}, std::nullopt)},
        {"null fullscreenPause", R"({"fullscreenPause":null})", std::nullopt},
        {"number as fullscreenPause", R"({"fullscreenPause":0})", std::nullopt},
        {"null wallpaperAssignments", R"({"wallpaperAssignments":null})", std::nullopt},
        {"number as a map value", R"({"fullscreenPause":false,"wallpaperAssignments":{"a":"x","b":1}})", std::nullopt},
        {"array as the map", R"({"wallpaperAssignments":[]})", std::nullopt},
        {"null storageRoot is none", R"({"storageRoot":null,"fullscreenPause":false})",
         make_settings(false, {}, std::nullopt)},
        {"number as storageRoot", R"({"storageRoot":1})", std::nullopt},
        {"later label wins", R"({"wallpaperAssignments":{"a":"1","b":"2","a":"3"}})",
         make_settings(true, {{"a", "3"}, {"b", "2"}}, std::nullopt)},
        {"unknown key with nested value skipped",
         R"({"theme":{"deep":[1,{"x":null}],"x":"y"},"storageRoot":"E:\\"})", make_settings(true, {}, "E:\\")},
        {"unknown key with invalid value", R"({"theme":tru,"storageRoot":"E:\\"})", std::nullopt},
        {"keys are case-sensitive", R"({"FullscreenPause":false})", defaults},
        {"invalid UTF-8 inside an ignored value", "{\"note\":\"\xFF\",\"fullscreenPause\":false}", std::nullopt},
        {"invalid UTF-8 in a key", "{\"n\xC3\":1}", std::nullopt},
        {"lone surrogate escape", R"({"note":"\ud800"})", std::nullopt},
        {"array with one element", "[false]", make_settings(false, {}, std::nullopt)},
        {"empty array", "[]", defaults},
        {"array with three elements", R"([false,{"a":"b"},"R"])", make_settings(false, {{"a", "b"}}, "R")},
        {"array with four elements", R"([false,{},null,1])", std::nullopt},
        {"array with a null map", "[true,null]", std::nullopt},
        {"top-level string", R"("x")", std::nullopt},
        {"top-level null", "null", std::nullopt},
        {"empty text", "", std::nullopt},
        // The parser underneath stops at a NUL byte; nothing may follow the value, a NUL neither.
        {"NUL then garbage after the value", std::string("{\"fullscreenPause\":false}\0garbage", 33), std::nullopt},
        {"NUL alone after the value", std::string("{\"fullscreenPause\":false}\0", 26), std::nullopt},
        // A path cut at a NUL names another file than it says.
        {"escaped NUL in storageRoot", R"({"storageRoot":"/X/victim\u0000/../elsewhere"})", std::nullopt},
        {"escaped NUL in an assignment", R"({"wallpaperAssignments":{"w":"/m/a.mp4\u0000x"}})", std::nullopt},
        {"escaped NUL in an ignored text", R"({"note":"a\u0000b","fullscreenPause":false})",
         make_settings(false, {}, std::nullopt)},
        // Any valid JSON value of an ignored key is skipped, numbers out of a double's range too.
        {"huge exponent in an ignored key", R"({"x":1e999999,"fullscreenPause":false})",
         make_settings(false, {}, std::nullopt)},
        {"huge negative and fraction in an ignored array", R"({"x":[-1.5E+999999,1e-999999,12e0],"storageRoot":"R"})",
         make_settings(true, {}, "R")},
        {"400-digit integer in an ignored key", "{\"x\":1" + std::string(400, '0') + ",\"fullscreenPause\":false}",
         make_settings(false, {}, std::nullopt)},
        {"number-like text stays text", R"({"storageRoot":"1e999999"})", make_settings(true, {}, "1e999999")},
        {"huge number as fullscreenPause", R"({"fullscreenPause":1e999999})", std::nullopt},
        {"huge number as a map value", R"({"wallpaperAssignments":{"w":1e999999}})", std::nullopt},
        {"invalid number stays invalid", R"({"x":+1e999999})", std::nullopt},
        {"leading zero stays invalid", R"({"x":01e999999})", std::nullopt},
    };
    // EXPECT_EQ does not stop the loop, so every case runs and every failure is reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing optionals means a damaged text must give nullopt, and an accepted text must
        // match field by field.
        EXPECT_EQ(parse_settings(c.text), c.expected);
    }
}

// ---------------------------------------------------------------- writer format

TEST(SettingsWriter, EmptyMapStaysOnTheKeyLine) {
    // The pretty form indents by two spaces and keeps the key order fullscreenPause,
    // wallpaperAssignments, storageRoot. It writes an empty map as {} on the key's line and a
    // missing root as null, and ends with no trailing newline.
    EXPECT_EQ(serialize_settings(Settings{}),
              "{\n  \"fullscreenPause\": true,\n  \"wallpaperAssignments\": {},\n  \"storageRoot\": null\n}");
}

TEST(SettingsWriter, EntriesAtFourSpacesAndPlainUtf8) {
    const Settings s = make_settings(false, {{"wallpaper-0", "C:\\视频/a \"b\".mp4"}, {"wallpaper-1", "x\x01\n"}},
                                     "D:\\存储");
    EXPECT_EQ(serialize_settings(s),
              "{\n"
              "  \"fullscreenPause\": false,\n"
              "  \"wallpaperAssignments\": {\n"
              "    \"wallpaper-0\": \"C:\\\\视频/a \\\"b\\\".mp4\",\n"
              "    \"wallpaper-1\": \"x\\u0001\\n\"\n"
              "  },\n"
              "  \"storageRoot\": \"D:\\\\存储\"\n"
              "}");
    // Round trip: the parser reads back exactly what the writer produced, escapes included.
    EXPECT_EQ(parse_settings(serialize_settings(s)), s);
}

// The view form has no whitespace. The three stored keys come first, then the four derived fields.
// customStorageActive is false because it is never set on this view.
TEST(SettingsWriter, ViewIsCompactInKeyOrder) {
    SettingsView view;
    view.settings = make_settings(true, {{"w", "p"}}, "R");
    view.resolvedWallpapersDir = "R/wallpapers";
    view.defaultStorageRoot = "L";
    view.defaultDirsExist = true;
    EXPECT_EQ(serialize_settings_view(view),
              R"({"fullscreenPause":true,"wallpaperAssignments":{"w":"p"},"storageRoot":"R",)"
              R"("resolvedWallpapersDir":"R/wallpapers","defaultStorageRoot":"L","defaultDirsExist":true,)"
              R"("customStorageActive":false})");
}

// Each ill-formed stretch becomes one replacement mark (EF BF BD). A lone FF gives one mark and a
// truncated sequence gives one. The encoded surrogate gives three, because ED may not be followed
// by A0, so each byte stands alone.
TEST(LossyText, ReplacesEachIllFormedSubpart) {
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE6\x96"), "\xEF\xBF\xBD");           // truncated three-byte form: one mark
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("壁纸"), "壁纸");
}

// ---------------------------------------------------------------- the store on disk

class SettingsStore : public ::testing::Test {
protected:
    // Runs before each test. The shell's folders must point into the temporary folder before
    // anything reads them. The pause flag is global and outlives each test, so it is reset to
    // true.
    void SetUp() override {
        shell.set_app_config_dir(config_dir());
        shell.set_app_local_data_dir(local_dir());
        app.shell = &shell;
        fullscreen_pause_enabled.store(true);
    }
    fs::path config_dir() const { return tmp.path() / "roaming" / "com.morvelane.app"; }
    fs::path local_dir() const { return tmp.path() / "local" / "com.morvelane.app"; }
    fs::path settings_file() const { return config_dir() / "settings.json"; }
    // The names in the configuration folder, sorted; the writers' lock file left out.
    std::vector<std::string> config_entries() const { return testing::names_in(config_dir(), "settings.json.lock"); }

    // Declared first and therefore destroyed last, after shell and app; its destructor removes the
    // whole tree.
    TempDir tmp;
    shell::testing::HeadlessShell shell;
    App app;
};

TEST_F(SettingsStore, SaveWritesTheFileAndLoadReadsIt) {
    const Settings s = make_settings(false, {{"wallpaper-0", "/m/a.mp4"}}, std::nullopt);
    ASSERT_TRUE(save_settings(app, s));
    EXPECT_EQ(read_file(settings_file()), serialize_settings(s));
    // The save writes to a separate file first; this check shows that file is gone once the save
    // succeeds.
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});  // no temporary file stays
    EXPECT_EQ(load_settings(app), s);
    // After the save and load, the global mirror holds the stored false.
    EXPECT_FALSE(fullscreen_pause_enabled.load());
}

TEST_F(SettingsStore, DamagedFileLoadsAsDefaultsAndResetsTheMirror) {
    // The trailing comma makes the whole file damaged, so its readable values are not kept either.
    write_file(settings_file(), "{\"fullscreenPause\":false,\"storageRoot\":\"x\",}");
    fullscreen_pause_enabled.store(false);
    EXPECT_EQ(load_settings(app), Settings{});
    // Loading defaults also puts the mirror back to true, undoing the false set just before.
    EXPECT_TRUE(fullscreen_pause_enabled.load());
}

TEST_F(SettingsStore, NextSaveDropsUnknownKeys) {
    // set_assignment reads the file, changes one label and writes everything back. The known
    // fullscreenPause false survives, but the unknown theme key is not written again.
    write_file(settings_file(), R"({"theme":"dark","fullscreenPause":false})");
    set_assignment(app, "wallpaper-0", "/m/a.mp4");
    const std::string text = read_file(settings_file());
    EXPECT_THAT(text, ::testing::Not(HasSubstr("theme")));
    EXPECT_EQ(load_settings(app), make_settings(false, {{"wallpaper-0", "/m/a.mp4"}}, std::nullopt));
}

TEST_F(SettingsStore, AssignmentOperations) {
    // Every listed label gets the same path, and all earlier entries are dropped, as the call at
    // 203 shows.
    replace_all_assignments(app, {"wallpaper-0", "wallpaper-1"}, "/m/a.mp4");
    EXPECT_EQ(load_settings(app).wallpaperAssignments,
              (std::map<std::string, std::string>{{"wallpaper-0", "/m/a.mp4"}, {"wallpaper-1", "/m/a.mp4"}}));
    set_assignment(app, "wallpaper-1", "/m/b.png");
    remove_assignment(app, "wallpaper-0");
    // Removing a label that is not present is accepted and changes nothing.
    remove_assignment(app, "wallpaper-9");
    EXPECT_EQ(load_settings(app).wallpaperAssignments,
              (std::map<std::string, std::string>{{"wallpaper-1", "/m/b.png"}}));
    replace_all_assignments(app, {"wallpaper-2"}, "/m/c.webm");
    EXPECT_EQ(load_settings(app).wallpaperAssignments,
              (std::map<std::string, std::string>{{"wallpaper-2", "/m/c.webm"}}));
    clear_assignments(app);
    EXPECT_TRUE(load_settings(app).wallpaperAssignments.empty());
    // Clearing empties the map but still leaves a saved file behind.
    EXPECT_TRUE(fs::exists(settings_file()));
}

// A file-size limit makes writing the temporary file fail, whoever runs the test.
class FileSizeLimit {
public:
    // Ignores SIGXFSZ so that an oversized write returns an error instead of ending the process,
    // then lowers only the soft limit.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    // Restores the limit first, so no write between the two calls can raise the signal under the
    // restored default handler.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    // The limit as it was before construction, written back by the destructor.
    struct rlimit old_ {};
    sighandler_t old_handler_;
};

// set_assignment reports its failure only as a stdout line. The old file and the folder listing
// stay exactly as they were.
TEST_F(SettingsStore, FailedAssignmentSaveIsOnlyLogged) {
    // A first successful save provides a file to compare against afterwards.
    ASSERT_TRUE(set_fullscreen_pause(app, false));
    const std::string before = read_file(settings_file());
    ::testing::internal::CaptureStdout();
    {
        // Above the log line (its capture is a file too), below the settings text.
        const FileSizeLimit limit(200);
        // A path of more than 300 characters pushes the written settings past the 200-byte limit.
        set_assignment(app, "wallpaper-0", "/m/" + std::string(300, 'a') + ".mp4");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("[settings] 保存壁纸分配失败: 写入配置失败: "));
    // The number in parentheses is the OS error code, appended to the message.
    EXPECT_THAT(out, HasSubstr("(os error 27)"));
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
}

// A settings file without write permission is not replaced. The error is returned, and the file,
// the listing, the mirror and the stored value all stay unchanged.
TEST_F(SettingsStore, ReadOnlyFileIsNeverReplaced) {
    ASSERT_TRUE(set_fullscreen_pause(app, true));
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = read_file(settings_file());

    auto result = set_fullscreen_pause(app, false);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("替换配置失败: "));
    EXPECT_THAT(result.error(), HasSubstr("(os error 13)"));
    EXPECT_EQ(read_file(settings_file()), before);
    // The temporary file of a failed save has a name of its own; it goes with the failure.
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
    // The mirror keeps true because the failed save never applied the new value.
    EXPECT_TRUE(fullscreen_pause_enabled.load());
    EXPECT_TRUE(load_settings(app).fullscreenPause);
}

// Loading leaves a damaged file untouched. The next save first keeps a copy of it, with a name
// starting settings.json.damaged-, holding the original bytes.
TEST_F(SettingsStore, DamagedFileIsKeptBesideTheNewOne) {
    const std::string damaged = "{\"fullscreenPause\":true,\"storageRoot\":\"/media/walls\",}";
    write_file(settings_file(), damaged);
    EXPECT_EQ(load_settings(app), Settings{});

    set_assignment(app, "wallpaper-0", "/m/a.mp4");
    EXPECT_EQ(load_settings(app).wallpaperAssignments.at("wallpaper-0"), "/m/a.mp4");
    const auto names = config_entries();
    // "settings.json" sorts before "settings.json.damaged-…", so the copy is at index 1.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_THAT(names[1], StartsWith("settings.json.damaged-"));
    EXPECT_EQ(read_file(config_dir() / names[1]), damaged);

    // A readable file is replaced without a copy.
    fs::remove(config_dir() / names[1]);
    // The current file parses cleanly, so this save makes no copy.
    set_assignment(app, "wallpaper-1", "/m/b.mp4");
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, SaveErrors) {
    // The configuration folder's place is taken by a file.
    write_file(config_dir(), "not a folder");
    // A regular file at the config folder's path makes folder creation fail, and the error carries
    // the OS code.
    auto no_dir = save_settings(app, Settings{});
    ASSERT_FALSE(no_dir);
    EXPECT_THAT(no_dir.error(), StartsWith("创建配置目录失败: "));
    EXPECT_THAT(no_dir.error(), HasSubstr("(os error "));
    fs::remove(config_dir());

    // settings.json is a non-empty folder: the rename fails and the temporary file goes.
    write_file(settings_file() / "inner", "x");
    // Renaming onto a non-empty folder fails. The folder's contents survive, no temporary file
    // remains, and the mirror stays true.
    auto no_rename = set_fullscreen_pause(app, false);
    ASSERT_FALSE(no_rename);
    EXPECT_THAT(no_rename.error(), StartsWith("替换配置失败: "));
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_file(settings_file() / "inner"), "x");
    EXPECT_TRUE(fullscreen_pause_enabled.load());
}

// When the root changes, assignments whose paths lie inside the old gallery folder are dropped;
// all others are kept.
TEST_F(SettingsStore, SetStorageRootDropsAssignmentsUnderTheOldFolder) {
    const fs::path old_gallery = local_dir() / "wallpapers";
    const std::string inside = (old_gallery / "a.mp4").string();
    replace_all_assignments(app, {"wallpaper-0"}, inside);
    set_assignment(app, "wallpaper-1", "/elsewhere/b.mp4");
    // The third argument is the old gallery folder used for that filtering.
    ASSERT_TRUE(set_storage_root_setting(app, "/new/root", old_gallery));
    const Settings s = load_settings(app);
    EXPECT_EQ(s.storageRoot, "/new/root");
    EXPECT_EQ(s.wallpaperAssignments, (std::map<std::string, std::string>{{"wallpaper-1", "/elsewhere/b.mp4"}}));
}

// The match is on text. Both sides are lower-cased in ASCII only, and a path is dropped if it
// equals the folder or starts with the folder plus the separator. So "wallpapers2" is kept while
// the folder itself is dropped.
TEST(DropAssignmentsUnder, ComparesLowerCasedTextWithTheSeparator) {
    // Built from the platform's preferred separator, so the same expectations hold with '/' or
    // '\'.
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    const auto join = [&](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
        return out;
    };
    Settings s;
    s.wallpaperAssignments = {
        {"drop-case", join({"d:", "media", "WALLPAPERS", "a.mp4"})},
        {"drop-equal", join({"D:", "Media", "wallpapers"})},
        {"keep-sibling", join({"D:", "Media", "wallpapers2", "a.mp4"})},
        {"keep-parent", join({"D:", "Media"})},
    };
    // "/" is no separator where the preferred one is the backslash.
    if (sep != "/") s.wallpaperAssignments["keep-slash"] = "D:/Media/wallpapers/a.mp4";
    drop_assignments_under(s, fs::path(join({"D:", "Media", "wallpapers"})));
    std::vector<std::string> kept;
    // Iterating std::map yields labels in sorted order, which is the order expected below.
    for (const auto& [label, path] : s.wallpaperAssignments) kept.push_back(label);
    std::vector<std::string> expected{"keep-parent", "keep-sibling"};
    if (sep != "/") expected.push_back("keep-slash");
    EXPECT_EQ(kept, expected);

    // Only ASCII letters are folded.
    Settings accented;
    accented.wallpaperAssignments = {{"keep", join({"d:", "média", "a.mp4"})}};
    // "é" and "É" stay different after ASCII-only folding, so the entry is not under the folder
    // and is kept.
    drop_assignments_under(accented, fs::path(join({"D:", "MÉDIA"})));
    EXPECT_EQ(accented.wallpaperAssignments.size(), 1u);
}

TEST_F(SettingsStore, ResolveStorageDirUsesTheCustomRootOnlyWhileItExists) {
    const fs::path custom = tmp.path() / "custom";
    fs::create_directories(custom);
    ASSERT_TRUE(set_storage_root_setting(app, custom.string(), local_dir() / "wallpapers"));

    // The third argument names the folder in error messages, as ResolveStorageDirErrors shows.
    auto dir = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, custom / "wallpapers");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(is_custom_storage_active(app));

    // With the custom root gone, every resolve falls back and logs again. Two calls give two
    // identical lines, so nothing suppresses repeats.
    fs::remove_all(custom);
    const std::string fallback_line =
        "[settings] 自定义存储位置不可用，回退默认位置：" + custom.string() + "\n";
    ::testing::internal::CaptureStdout();
    auto first = resolve_storage_dir(app, "backup", "备份目录");
    auto second = resolve_storage_dir(app, "backup", "备份目录");
    // Called while output is captured, and the captured text holds only the two fallback lines, so
    // this check itself writes nothing.
    const bool active = is_custom_storage_active(app);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), fallback_line + fallback_line);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, local_dir() / "backup");
    EXPECT_TRUE(fs::is_directory(*first));
    EXPECT_FALSE(active);

    fs::create_directories(custom);
    // Once the folder exists again, the custom root is used again; the fallback does not persist.
    EXPECT_EQ(resolve_storage_dir(app, "backup", "备份目录").value(), custom / "backup");
}

TEST_F(SettingsStore, ResolveStorageDirErrors) {
    // A file at the local data path makes creating the subfolder fail.
    write_file(local_dir(), "a file where the root should be");
    auto dir = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    ASSERT_FALSE(dir);
    EXPECT_THAT(dir.error(), StartsWith("创建壁纸目录失败: "));

    // An existing entry of that name is answered unchanged, even a file.
    fs::remove(local_dir());
    write_file(local_dir() / "backup", "x");
    // An existing entry with that name is returned without checking that it is a folder.
    EXPECT_EQ(resolve_storage_dir(app, "backup", "备份目录").value(), local_dir() / "backup");
}

TEST_F(SettingsStore, EmptyStorageRootIsNotActive) {
    write_file(settings_file(), R"({"storageRoot":""})");
    // An empty storageRoot string does not count as an active custom root.
    EXPECT_FALSE(is_custom_storage_active(app));
}

TEST_F(SettingsStore, GetSettingsWithoutAFile) {
    auto view = get_settings(app);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->settings, Settings{});
    EXPECT_FALSE(view->defaultDirsExist);  // decided before the gallery folder is made
    EXPECT_EQ(view->resolvedWallpapersDir, (local_dir() / "wallpapers").string());
    EXPECT_EQ(view->defaultStorageRoot, local_dir().string());
    EXPECT_FALSE(view->customStorageActive);
    EXPECT_TRUE(fs::is_directory(local_dir() / "wallpapers"));
    // get_settings creates the gallery folder but does not write a settings file.
    EXPECT_FALSE(fs::exists(settings_file()));

    // The second call finds the folder created by the first call.
    EXPECT_TRUE(get_settings(app)->defaultDirsExist);
}

TEST_F(SettingsStore, GetSettingsReportsTheFallback) {
    write_file(settings_file(), R"({"storageRoot":"/nonexistent/oriselle-drive"})");
    ::testing::internal::CaptureStdout();
    auto view = get_settings(app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(view);
    // The view keeps the stored root even though it is not in use, while customStorageActive and
    // the resolved folder show the fallback.
    EXPECT_EQ(view->settings.storageRoot, "/nonexistent/oriselle-drive");
    EXPECT_FALSE(view->customStorageActive);
    EXPECT_EQ(view->resolvedWallpapersDir, (local_dir() / "wallpapers").string());
    // Exactly one fallback line is logged, so a single get_settings resolves the storage folder
    // only once.
    EXPECT_EQ(out, "[settings] 自定义存储位置不可用，回退默认位置：/nonexistent/oriselle-drive\n");
}

// Eight threads each add a different label. All eight must survive, so the read-modify-write
// cycles of concurrent saves must not overwrite each other.
TEST_F(SettingsStore, ConcurrentAssignmentsAreAllKept) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] { set_assignment(app, "wallpaper-" + std::to_string(i), "/m/x.mp4"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_settings(app).wallpaperAssignments.size(), 8u);
}

}  // namespace
}  // namespace ori
