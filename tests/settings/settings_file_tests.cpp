// settings.json on real files as an unlucky user meets it: another user's unreadable file, a
// second program saving at the same time, a FIFO, a device or a huge file in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "src/common/small_file.h"
#include "src/settings/settings.h"
#include "tests/settings/temp_dir.h"
#include "tests/storage/child_process.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::ChildProcess;
using testing::read_file;
using testing::write_file;

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.set_app_config_dir(config_dir());
        shell.set_app_local_data_dir(tmp.path() / "local");
        app.shell = &shell;
        fs::create_directories(config_dir());
    }
    fs::path config_dir() const { return tmp.path() / "roaming"; }
    fs::path settings_file() const { return config_dir() / "settings.json"; }

    // The names in the configuration folder, sorted; the writers' lock file left out.
    std::vector<std::string> config_entries() const { return testing::names_in(config_dir(), "settings.json.lock"); }

    // A custom root holding one video, named by the settings file.
    void use_custom_root_with_media() {
        custom = tmp.path() / "custom";
        write_file(custom / "wallpapers" / "keep.mp4", media);
        Settings s;
        s.storageRoot = custom.string();
        s.wallpaperAssignments["wallpaper-0"] = (custom / "wallpapers" / "keep.mp4").string();
        ASSERT_TRUE(save_settings(app, s));
    }

    // The media are whole in the root that the settings name.
    void expect_media_in_the_named_root() {
        const Settings s = load_settings(app);
        ASSERT_EQ(s.storageRoot, custom.string());
        EXPECT_EQ(read_file(fs::path(*s.storageRoot) / "wallpapers" / "keep.mp4"), media);
    }

    testing::TempDir tmp;
    shell::testing::HeadlessShell shell;
    App app;
    fs::path custom;
    const std::string media = std::string(4096, 'v');
};

// Another user's settings file, mode 0600, in a folder this user may write: it loads as the
// defaults, but no save may replace it, or the custom root it names would be lost.
TEST_F(SettingsFileTest, UnreadableFileIsNeverReplaced) {
    use_custom_root_with_media();
    const std::string before = read_file(settings_file());
    const auto try_saves = [this] {
        std::string answer;
        const Settings loaded = load_settings(app);
        answer += loaded.storageRoot ? "root " : "defaults ";
        auto paused = set_fullscreen_pause(app, false);
        answer += paused ? "saved" : paused.error();
        set_assignment(app, "wallpaper-1", "/m/b.mp4");  // only logs its failure
        return answer;
    };
    std::optional<std::string> answer;
    if (::geteuid() == 0) {
        // Root reads everything: the saves run as a second user, who owns the folder but not the file.
        for (fs::path p = config_dir(); p != tmp.path().parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ASSERT_EQ(::chown(config_dir().c_str(), test_support::kOtherUser, test_support::kOtherUser), 0);
        ::chmod(settings_file().c_str(), 0600);
        ChildProcess other(try_saves, test_support::kOtherUser);
        answer = other.wait();
    } else {
        ::chmod(settings_file().c_str(), 0);
        answer = try_saves();
        ::chmod(settings_file().c_str(), 0644);
    }
    ASSERT_TRUE(answer.has_value());
    const std::string refusal = "读取现有配置失败，为免覆盖其中的设置未保存: Permission denied (os error 13)";
    EXPECT_EQ(*answer, "defaults " + refusal);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});  // no damaged copy, no temporary
    expect_media_in_the_named_root();
}

// Two programs saving in a loop: every change of both survives, and a reader never meets a torn,
// empty or half-written file.
TEST_F(SettingsFileTest, TwoProgramsSavingTogetherLoseNothing) {
    use_custom_root_with_media();
    constexpr int kSaves = 40;
    const auto saver = [this](const char* prefix) {
        return [this, prefix] {
            for (int i = 0; i < kSaves; ++i) set_assignment(app, fmt::format("{}-{}", prefix, i), "/m/x.mp4");
            return std::string("done");
        };
    };
    // The children first: a fork must not copy a thread in the middle of its work.
    ChildProcess first(saver("a")), second(saver("b"));
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (writing.load()) {
            auto text = read_small_file(settings_file(), 1 << 20);
            if (!text || !parse_settings(*text)) ++torn;
            ++reads;
        }
    });
    const auto a = first.wait(), b = second.wait();
    writing.store(false);
    reader.join();
    EXPECT_EQ(a, "done");
    EXPECT_EQ(b, "done");
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    const Settings s = load_settings(app);
    EXPECT_EQ(s.wallpaperAssignments.size(), 1u + 2 * kSaves);
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_TRUE(s.wallpaperAssignments.contains(fmt::format("a-{}", i))) << i;
        EXPECT_TRUE(s.wallpaperAssignments.contains(fmt::format("b-{}", i))) << i;
    }
    EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
    expect_media_in_the_named_root();
}

TEST_F(SettingsFileTest, SaveWaitsForAnotherProgramsWriteAndGivesUpAfterAWhile) {
    use_custom_root_with_media();
    const std::string before = read_file(settings_file());
    // Another program holds the writers' lock (a lock of its own open file, as such locks count).
    auto held = FileLock::acquire(config_dir() / "settings.json.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held && held->held());
    auto refused = set_fullscreen_pause(app, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "配置文件正被其他程序写入，请稍后再试");
    EXPECT_EQ(read_file(settings_file()), before);

    // Released while the save waits: the save goes through.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *held = FileLock();
    });
    EXPECT_TRUE(set_fullscreen_pause(app, false));
    release.join();
    EXPECT_FALSE(load_settings(app).fullscreenPause);
    expect_media_in_the_named_root();
}

// A FIFO (which would block a plain open), a link to /dev/zero (which never ends) or a huge file
// in place of settings.json: the load answers the defaults at once, and the next save writes a
// real file. Only a huge file may hold settings worth keeping; it is kept beside the new one.
TEST_F(SettingsFileTest, SpecialFilesLoadAsDefaultsAndAreReplaced) {
    const std::string huge = R"({"storageRoot":"/media/walls","pad":")" + std::string(2 << 20, 'x') + "\"}";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool kept;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(settings_file().c_str(), 0644), 0); }, false},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings_file()); }, false},
        {"huge file", [&] { write_file(settings_file(), huge); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config_dir());
        fs::create_directories(config_dir());
        c.make();
        EXPECT_EQ(load_settings(app), Settings{});
        ASSERT_TRUE(set_fullscreen_pause(app, false));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings_file())));
        EXPECT_FALSE(load_settings(app).fullscreenPause);
        if (c.kept) {
            const auto names = config_entries();
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[0], "settings.json");
            EXPECT_THAT(names[1], StartsWith("settings.json.damaged-"));
            EXPECT_EQ(read_file(config_dir() / names[1]), huge);
        } else {
            EXPECT_EQ(config_entries(), std::vector<std::string>{"settings.json"});
        }
    }
}

// A settings file damaged again and again (a sync tool, a disk that fails now and then): each
// damaged version is kept under its own name, an identical one only once, and no more than five.
// The first is never dropped: it may be the only one that still names the storage root.
TEST_F(SettingsFileTest, EachDamagedFileIsKeptUpToAFew) {
    const auto damaged = [](int i) { return fmt::format(R"({{"storageRoot":"/media/walls-{}",)", i); };
    const int versions[] = {0, 1, 2, 2, 3, 4, 5, 6};
    for (int i : versions) {
        write_file(settings_file(), damaged(i));
        ASSERT_TRUE(set_fullscreen_pause(app, i % 2 == 0));
        EXPECT_EQ(load_settings(app).fullscreenPause, i % 2 == 0);
    }
    std::vector<std::string> kept;
    for (const auto& name : config_entries()) {
        if (name == "settings.json") continue;
        EXPECT_THAT(name, StartsWith("settings.json.damaged-"));
        kept.push_back(read_file(config_dir() / name));
    }
    // Oldest first, as the names sort.
    EXPECT_EQ(kept, (std::vector<std::string>{damaged(0), damaged(3), damaged(4), damaged(5), damaged(6)}));
}

// settings.json as a link (managed dotfiles): the save goes to the file at the end of the link,
// by a temporary file and a rename there, and the link stays. A link to something that holds no
// settings (a FIFO) is replaced itself.
TEST_F(SettingsFileTest, LinkedSettingsFileIsWrittenThroughTheLink) {
    const fs::path dotfiles = tmp.path() / "dotfiles";
    struct Case {
        const char* what;
        std::function<void()> make;
        fs::path written;  // where the settings must end up
        std::string before;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(dotfiles / "oriselle.json", settings_file()); },
         dotfiles / "oriselle.json", "{\"fullscreenPause\":true}"},
        {"relative links, one after the other",
         [&] {
             fs::create_symlink("../dotfiles/current.json", settings_file());
             fs::create_symlink("oriselle.json", dotfiles / "current.json");
         },
         dotfiles / "oriselle.json", "[true]"},
        {"link to a file not made yet", [&] { fs::create_symlink(dotfiles / "oriselle.json", settings_file()); },
         dotfiles / "oriselle.json", ""},
        {"link to a damaged file", [&] { fs::create_symlink(dotfiles / "oriselle.json", settings_file()); },
         dotfiles / "oriselle.json", "{\"storageRoot\":\"/media/walls\","},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0644), 0);
             fs::create_symlink(dotfiles / "fifo", settings_file());
         },
         settings_file(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config_dir());
        fs::remove_all(dotfiles);
        fs::create_directories(config_dir());
        fs::create_directories(dotfiles);
        if (!c.before.empty()) write_file(c.written, c.before);
        c.make();
        ASSERT_TRUE(set_fullscreen_pause(app, false));
        EXPECT_FALSE(load_settings(app).fullscreenPause);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.written)));
        EXPECT_EQ(read_file(c.written), serialize_settings(load_settings(app)));
        EXPECT_EQ(fs::is_symlink(settings_file()), c.written != settings_file());
        // No temporary file is left in either folder.
        for (const fs::path& folder : {config_dir(), dotfiles})
            for (const auto& name : testing::names_in(folder)) EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp")));
        const auto in_dotfiles = testing::names_in(dotfiles);
        const bool damaged_kept = std::any_of(in_dotfiles.begin(), in_dotfiles.end(), [](const std::string& n) {
            return n.starts_with("oriselle.json.damaged-");
        });
        EXPECT_EQ(damaged_kept, c.before.ends_with(","));
        if (c.written == settings_file()) EXPECT_EQ(fs::status(dotfiles / "fifo").type(), fs::file_type::fifo);
    }
}

}  // namespace
}  // namespace ori
