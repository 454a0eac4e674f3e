// A move cut short: killed halfway through the copy, the next attempt at that target or the next
// start removes the half-made copy it knows for its own; a folder it did not make stays refused.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "src/storage/storage_internal.h"
#include "tests/storage/child_process.h"
#include "tests/storage/storage_fixture.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using test_support::ChildProcess;
using test_support::read_file;
using test_support::write_file;

class UnfinishedMoveTest : public test_support::StorageTest {
protected:
    fs::path marker() const { return target / ".oriselle-move-unfinished"; }
    fs::path note() const { return config / "storage-move.json"; }

    // Runs a move to `target` in a second process and kills it while it copies the third file.
    void kill_a_move_halfway() {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        int copies = 0;
        set_storage_file_ops({.copy_file = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
            if (++copies == 3) {
                (void)::write(ready[1], "c", 1);
                for (;;) ::pause();  // copying, until the kill
            }
            fs::copy_file(from, to, ec);
        }});
        {
            ChildProcess child([&] {
                (void)migrate(target);
                return std::string("the move ended on its own");
            });
            char said = 0;
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
            child.kill();
            EXPECT_FALSE(child.wait().has_value());
        }
        ::close(ready[0]);
        ::close(ready[1]);
        set_storage_file_ops({});
    }

    // Runs a move to `target` in a second process with the file operations `make_ops` gives, and
    // kills it when one of them calls the `stop` it was given.
    void kill_a_move(const std::function<StorageFileOps(std::function<void()> stop)>& make_ops) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        set_storage_file_ops(make_ops([&] {
            (void)::write(ready[1], "s", 1);
            for (;;) ::pause();  // until the kill
        }));
        {
            ChildProcess child([&] {
                const auto answer = migrate(target);
                return answer ? std::string("the move ended on its own") : answer.error();
            });
            // Only the child can still say it stopped: a move that ends without stopping ends the wait.
            ::close(ready[1]);
            char said = 0;
            const bool stopped = ::read(ready[0], &said, 1) == 1;
            child.kill();
            const auto answer = child.wait();
            EXPECT_TRUE(stopped) << answer.value_or("");
            EXPECT_FALSE(answer.has_value());
        }
        ::close(ready[0]);
        set_storage_file_ops({});
    }

    std::vector<std::string> files_under(const fs::path& root) {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_directory()) found.push_back(fs::relative(it->path(), root).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string recover_and_log() {
        testing::internal::CaptureStdout();
        recover_unfinished_migration(app);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(UnfinishedMoveTest, CopyCutShortIsRemovedByTheNextAttemptOrTheNextStart) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "next start" : "next attempt");
        ASSERT_TRUE(save_settings(app, Settings{}));
        media.clear();
        fs::remove_all(target);
        fs::create_directories(target);
        seed_gallery();

        kill_a_move_halfway();
        // What the kill left: part of a copy, marked, and the old root still in use.
        ASSERT_FALSE(fs::is_empty(target / "wallpapers"));
        ASSERT_TRUE(fs::exists(marker()));
        ASSERT_TRUE(fs::exists(note()));
        ASSERT_EQ(settings_root(), local);

        if (restart) {
            testing::internal::CaptureStdout();
            recover_unfinished_migration(app);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_THAT(out, HasSubstr(fmt::format("[storage] 已清理上次未完成的迁移在 {} 留下的副本", target.string())));
            EXPECT_TRUE(fs::is_empty(target));
            EXPECT_FALSE(fs::exists(note()));
        }
        testing::internal::CaptureStdout();
        const auto answer = migrate(target);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(settings_root(), target);
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(fs::exists(note()));
        // Each file once, nothing of the first attempt besides.
        EXPECT_EQ(dir_totals(target), (std::pair<std::uint64_t, std::uint64_t>{5, 3000 + 500 + 4 + 60 + 700}));
    }
}

// Without the move's own mark the folder is the user's, whatever else says otherwise.
TEST_F(UnfinishedMoveTest, FolderTheMoveDidNotMakeStaysRefused) {
    seed_gallery();
    write_file(target / "wallpapers" / "mine.mp4", "the user's");
    write_file(note(), fmt::format(R"({{"target":"{}"}})", target.string()));
    const fs::path real_marker = tmp.path() / "elsewhere" / "marker";
    struct Case {
        const char* name;
        std::function<void()> mark;
    } cases[] = {
        {"no mark", [] {}},
        {"a file of that name with other content", [&] { write_file(marker(), "something else"); }},
        {"a link to a real mark", [&] {
             ASSERT_TRUE(storage_detail::mark_unfinished_move(app, target));
             fs::create_directories(real_marker.parent_path());
             fs::rename(marker(), real_marker);
             fs::create_symlink(real_marker, marker());
             write_file(note(), fmt::format(R"({{"target":"{}"}})", target.string()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.mark();
        recover_unfinished_migration(app);
        const auto answer = migrate(target);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "目标位置下已存在非空的 wallpapers 文件夹，请先清空该文件夹或换个位置");
        EXPECT_EQ(read_file(target / "wallpapers" / "mine.mp4"), "the user's");
        fs::remove(marker());
    }
}

// Cut short after the switch: the copy is the storage in use and stays; only the mark goes.
TEST_F(UnfinishedMoveTest, CopyThatWasRecordedIsKept) {
    use_custom_root(target);
    seed_gallery();
    ASSERT_TRUE(storage_detail::mark_unfinished_move(app, target));
    recover_unfinished_migration(app);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(note()));
    EXPECT_EQ(settings_root(), target);
}

// A marked target that also holds the user's own files: the clean-up takes only what the copy
// made, and the answer (or the log at the next start) names what stayed.
TEST_F(UnfinishedMoveTest, MarkedFolderKeepsTheUsersOwnFiles) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "next start" : "next attempt");
        ASSERT_TRUE(save_settings(app, Settings{}));
        media.clear();
        fs::remove_all(local);
        fs::remove_all(target);
        fs::create_directories(target);
        seed_gallery();
        ASSERT_TRUE(storage_detail::mark_unfinished_move(app, target));
        // What the unfinished copy made: a whole copy and the start of another.
        write_file(target / "wallpapers" / "b.jpg", std::string(500, 'b'));
        write_file(target / "wallpapers" / "a.mp4", std::string(1200, 'a'));
        // The user's: new names, a name of the gallery with other bytes, a folder of their own.
        const std::map<std::string, std::string> users = {
            {"wallpapers/mine.jpg", "the user's own"},
            {"wallpapers/.thumbs/a.mp4.jpg", "not the thumbnail"},
            {"wallpapers/own/keep.jpg", "in a folder of the user's"},
            {"backup/notes.txt", "notes"},
        };
        for (const auto& [relative, content] : users) write_file(target / relative, content);
        fs::create_directories(target / "backup" / "empty-but-mine");

        std::string said;
        if (restart) {
            said = recover_and_log();
        } else {
            testing::internal::CaptureStdout();
            const auto answer = migrate(target);
            testing::internal::GetCapturedStdout();
            ASSERT_FALSE(answer.has_value());
            said = answer.error();
            EXPECT_EQ(settings_root(), local);
        }
        EXPECT_THAT(said, HasSubstr("已原样保留"));
        for (const auto& [relative, content] : users) {
            EXPECT_EQ(read_file(target / relative), content) << relative;
            EXPECT_THAT(said, HasSubstr(relative));
        }
        EXPECT_TRUE(fs::is_directory(target / "backup" / "empty-but-mine"));
        EXPECT_FALSE(fs::exists(target / "wallpapers" / "b.jpg"));
        EXPECT_FALSE(fs::exists(target / "wallpapers" / "a.mp4"));
        EXPECT_FALSE(fs::exists(note()));
    }
}

// Killed halfway through a file, or once every file was copied; then the user puts a file of
// their own into the target's gallery folder. The next start removes the copy, not that file.
TEST_F(UnfinishedMoveTest, KilledCopyGoesAndTheUsersNewFileStays) {
    struct Case {
        const char* name;
        int at;  // the copy that is cut short
        bool half;
    } cases[] = {{"halfway through a file", 3, true}, {"after the last file", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_settings(app, Settings{}));
        media.clear();
        fs::remove_all(local);
        fs::remove_all(target);
        fs::create_directories(target);
        seed_gallery();
        int copies = 0;  // the operations are copied where they are used: one count for all
        kill_a_move([&](std::function<void()> stop) {
            return StorageFileOps{.copy_file = [&, stop](const fs::path& from, const fs::path& to, std::error_code& ec) {
                if (++copies < c.at) {
                    fs::copy_file(from, to, ec);
                    return;
                }
                if (c.half) {
                    const std::string bytes = read_file(from);
                    write_file(to, bytes.substr(0, bytes.size() / 2));
                } else {
                    fs::copy_file(from, to, ec);
                }
                stop();
            }};
        });
        ASSERT_EQ(settings_root(), local);
        ASSERT_FALSE(files_under(target / "wallpapers").empty());
        write_file(target / "wallpapers" / "mine.jpg", "put there after the kill");

        const std::string log = recover_and_log();
        EXPECT_THAT(log, HasSubstr(fmt::format("[storage] 已清理上次未完成的迁移在 {} 留下的副本", target.string())));
        EXPECT_THAT(log, AllOf(HasSubstr("已原样保留"), HasSubstr("wallpapers/mine.jpg")));
        EXPECT_EQ(files_under(target), std::vector<std::string>{"wallpapers/mine.jpg"});
        EXPECT_EQ(read_file(target / "wallpapers" / "mine.jpg"), "put there after the kill");
        EXPECT_FALSE(fs::exists(note()));
    }
}

// Killed while it deleted the old folders, after the switch: the next start deletes the rest of
// what was copied, and names the old folder that still holds files that are not in the new one.
TEST_F(UnfinishedMoveTest, KillDuringTheDeletionIsFinishedAtTheNextStart) {
    seed_gallery();
    seed("wallpapers/c.jpg", std::string(800, 'c'));
    seed("wallpapers/d.jpg", std::string(900, 'd'));
    int removals = 0;
    kill_a_move([&](std::function<void()> stop) {
        return StorageFileOps{.remove = [&, stop](const fs::path& path, std::error_code& ec) {
            if (++removals == 3) stop();
            fs::remove(path, ec);
        }};
    });
    ASSERT_EQ(settings_root(), target);
    const std::vector<std::string> left = files_under(local);
    ASSERT_GE(left.size(), 2u);
    // Meanwhile one old file was changed (it is no longer what was copied) and one arrived.
    std::ofstream(local / left.front(), std::ios::app) << " changed after the kill";
    write_file(local / "wallpapers" / "late.jpg", "arrived after the kill");
    const std::string changed = read_file(local / left.front());

    const std::string log = recover_and_log();
    EXPECT_THAT(log, HasSubstr(fmt::format("[storage] 上次迁移删除旧目录时中断，已删除其中 {} 个已复制到新位置的文件",
                                           left.size() - 1)));
    EXPECT_THAT(log, AllOf(HasSubstr(local.string()), HasSubstr(fs::path(left.front()).filename().string()),
                           HasSubstr("late.jpg")));
    std::vector<std::string> expected = {left.front(), "wallpapers/late.jpg"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_under(local), expected);
    EXPECT_EQ(read_file(local / left.front()), changed);
    EXPECT_FALSE(fs::exists(note()));
    // Nothing more to do at the start after that.
    EXPECT_EQ(recover_and_log(), "");
}

}  // namespace
}  // namespace ori
