// A re-encode ended by a kill is put in order at the next start, and the journal that makes it
// possible is treated as outside input.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>

#include "media/swap_journal.h"
#include "src/gallery/gallery.h"
#include "tests/media/job_fixture.h"

// Declared here so posix_spawn can hand the helper the test process's own environment.
extern char** environ;

namespace ori {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, so
// comparisons against expected content fail rather than throw.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the helper program; its exit code, or -1 when it did not exit normally.
int run_helper(const std::string& point, const fs::path& root, const std::string& name) {
    const std::string helper = ORI_KILL_HELPER;
    std::vector<std::string> args{helper, point, root.string(), name};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay alive until posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn gives -1, like a helper that ended on a signal, so the caller's comparison
    // with 0 catches both.
    if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Empty when listing fails, so a comparison with a one-name list fails in that case too.
std::vector<std::string> gallery_names(App app) {
    std::vector<std::string> names;
    if (auto items = list_gallery(app))
        for (const auto& item : *items) names.push_back(item.name);
    return names;
}

class RecoveryTest : public TranscodeJobTest {
protected:
    // The journal sits under the data root, not in the gallery.
    fs::path journal() const { return root / "local" / "transcode-journal.json"; }
};

// Each kill point is checked in turn: the journal must be there after the kill and gone after
// recovery, and the gallery must list the video exactly once.
TEST_F(RecoveryTest, AKilledJobLeavesTheVideoInTheGalleryUnderItsName) {
    struct Case {
        const char* point;
        bool new_file_expected;  // otherwise the original stays
    } cases[] = {{"encoding", false}, {"between-renames", true}, {"after-renames", true}};
    for (const Case& c : cases) {
        // Each case gets its own file name, and the end of each case deletes its files.
        const std::string name = fmt::format("clip-{}.mp4", c.point);
        const fs::path source = gallery / name;
        // A 60 fps, one second source; a completed job yields 30 frames, which is what the
        // repaired cases assert.
        ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=60:d=1"));
        const std::string original = read_bytes(source);
        // Side files of the original: a stale risk note would refuse the repaired file.
        fs::create_directories(gallery / ".thumbs");
        std::ofstream(thumb_file_path(gallery, name)) << "old cover";
        // The stored metadata carries a risk note, so the test can see whether recovery drops it
        // along with the thumbnail.
        ASSERT_TRUE(write_meta_file(gallery, name, VideoMeta{32, 32, 60, 1, 1000, std::string("编码结构异常")}));

        // The helper must exit with 0 and leave the journal behind; a helper that cannot be
        // spawned also fails here.
        ASSERT_EQ(run_helper(c.point, root.path(), name), 0) << c.point;
        ASSERT_TRUE(fs::exists(journal())) << c.point;
        // What the kill left: a partial output listed as a video, or the source only in the backup folder.
        if (std::string(c.point) == "encoding") EXPECT_TRUE(fs::exists(temp_output_path(source)));
        if (std::string(c.point) == "between-renames") EXPECT_FALSE(fs::exists(source));

        ::testing::internal::CaptureStdout();
        // Output is captured so recovery's log appears in the failure messages below.
        recover_interrupted_transcode(app);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(fs::exists(journal())) << c.point << log;
        EXPECT_FALSE(fs::exists(temp_output_path(source))) << c.point;
        ASSERT_TRUE(fs::exists(source)) << c.point << log;
        // When the new file wins, the original's exact bytes must be in the backup folder and its
        // side files removed; otherwise the source keeps its bytes and no backup copy remains.
        if (c.new_file_expected) {
            EXPECT_EQ(frames_of(source), 30u) << c.point;
            EXPECT_EQ(read_bytes(backup / name), original) << c.point;
            EXPECT_FALSE(fs::exists(thumb_file_path(gallery, name))) << c.point;
            EXPECT_FALSE(fs::exists(meta_file_path(gallery, name))) << c.point;
        } else {
            EXPECT_EQ(read_bytes(source), original) << c.point;
            EXPECT_FALSE(fs::exists(backup / name)) << c.point;
        }
        EXPECT_EQ(gallery_names(app), std::vector<std::string>{name}) << c.point;
        // Without this cleanup the next case's gallery listing would hold two names.
        fs::remove(source);
        remove_side_files(gallery, name);
    }
}

TEST_F(RecoveryTest, AFinishedOrFailedJobLeavesNoJournal) {
    const fs::path source = gallery / "done.mp4";
    ASSERT_TRUE(testing::make_video(source, "testsrc2=s=32x32:r=15:d=1"));
    fs::create_directories(backup);
    // Zero targets keep the source's size and rate; a successful job removes its journal.
    auto ok = transcode_video(app, source.string(), backup, *plan_transcode({32, 32, 15, 1, 1000, {}}, 0, 0, 0, 0));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(fs::exists(journal()));

    // The first rename fails: the source stays where it is, and so does the finished output.
    set_rename_function_for_testing([](const fs::path&, const fs::path&, std::error_code& ec) {
        ec = std::error_code(EXDEV, std::generic_category());
    });
    auto failed = transcode_video(app, source.string(), backup, *plan_transcode({32, 32, 15, 1, 1000, {}}, 0, 0, 0, 0));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(fs::exists(temp_output_path(source)));
}

// Each case plants one kind of bad journal and checks that recovery reports it but moves or
// deletes no file, inside or outside the gallery.
TEST_F(RecoveryTest, AJournalThatCannotBeTrustedTouchesNothing) {
    TempDir elsewhere;
    // Files a trusting recovery could move: a source and temporary namesake outside the gallery,
    // and gallery files under the same names a journal could point at.
    const fs::path outside = elsewhere / "victim.mp4";
    std::ofstream(outside) << "not ours";
    std::ofstream(elsewhere / "victim.tmp.mp4") << "not ours either";
    const fs::path inside = gallery / "keep.mp4";
    std::ofstream(inside) << "gallery video";
    std::ofstream(gallery / "keep.tmp.mp4") << "a gallery video of that name";
    std::ofstream(gallery / "other.mp4") << "another gallery video";
    fs::create_directories(backup);

    // Builds well-formed journal text; any phase name other than "encoding" gives the swapping
    // phase.
    auto journal_text = [](const std::string& phase, const fs::path& source, const fs::path& bk) {
        return serialize_transcode_journal(
            {phase == "encoding" ? TranscodeJournal::Phase::encoding : TranscodeJournal::Phase::swapping, source, bk});
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        // True where recovery leaves the journal file in place; only the unparseable and
        // relative-path cases see it removed.
        bool journal_stays;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"a link to a journal",
         [&](const fs::path& p) {
             std::ofstream(elsewhere / "j.json") << journal_text("encoding", inside, {});
             fs::create_symlink(elsewhere / "j.json", p);
         },
         true},
        {"oversized",
         [&](const fs::path& p) {
             // The JSON prefix is valid, so the appended 70,000 spaces are the only thing wrong
             // with it.
             std::ofstream(p) << journal_text("encoding", inside, {}) << std::string(70'000, ' ');
         },
         true},
        {"not JSON", [](const fs::path& p) { std::ofstream(p) << "{\"phase\":"; }, false},
        {"a relative path", [&](const fs::path& p) { std::ofstream(p) << journal_text("encoding", "keep.mp4", {}); },
         false},
        {"a source outside the gallery",
         [&](const fs::path& p) { std::ofstream(p) << journal_text("encoding", outside, {}); }, true},
        {"a backup outside the backup folder",
         [&](const fs::path& p) {
             // A swapping journal whose backup is a live gallery file; acting on it would move
             // other.mp4 into gone.mp4's place.
             std::ofstream(p) << journal_text("swapping", gallery / "gone.mp4", gallery / "other.mp4");
         },
         true},
    };
    // Taken once, before any case, so a change made by one case shows up in every later check.
    const std::string before_inside = read_bytes(inside), before_tmp = read_bytes(gallery / "keep.tmp.mp4");
    for (const Case& c : cases) {
        const fs::path p = journal();
        fs::create_directories(p.parent_path());
        c.make(p);
        ::testing::internal::CaptureStdout();
        recover_interrupted_transcode(app);  // returns at once, even for a FIFO
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[transcode] "), std::string::npos) << c.what;
        // symlink_status checks the link itself and the FIFO without opening it.
        EXPECT_EQ(fs::exists(fs::symlink_status(p)), c.journal_stays) << c.what;
        EXPECT_EQ(read_bytes(outside), "not ours") << c.what;
        EXPECT_EQ(read_bytes(elsewhere / "victim.tmp.mp4"), "not ours either") << c.what;
        EXPECT_EQ(read_bytes(inside), before_inside) << c.what;
        EXPECT_EQ(read_bytes(gallery / "keep.tmp.mp4"), before_tmp) << c.what;
        EXPECT_EQ(read_bytes(gallery / "other.mp4"), "another gallery video") << c.what;
        EXPECT_FALSE(fs::exists(gallery / "gone.mp4")) << c.what;
        std::error_code ec;
        // The error_code form lets the removal of an already deleted journal pass without
        // throwing.
        fs::remove(p, ec);
    }
}

}  // namespace
}  // namespace ori
