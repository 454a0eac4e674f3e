// A move cut short: killed halfway through the copy, the next attempt at that target or the next
// start removes the half-made copy it knows for its own; a folder it did not make stays refused.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/storage/storage_internal.h"
#include "tests/storage/child_process.h"
#include "tests/storage/storage_fixture.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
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

}  // namespace
}  // namespace ori
