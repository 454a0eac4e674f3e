// The gallery among files it did not make: FIFOs, devices and huge files as side files, links in
// and out of the gallery, NUL bytes in paths, a source that changes while it is imported, names
// too long for their side files, and what a killed import leaves behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "tests/gallery/gallery_fixture.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::GalleryTest;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// A FIFO would block the listing's read for good, a link to /dev/zero fill the memory, a huge file
// take its time: each counts as a side file that cannot be read, and the listing answers.
TEST_F(GalleryTest, SpecialSideFilesLeaveTheListingAnswering) {
    for (const char* name : {"fifo.mp4", "zero.mp4", "huge.mp4", "dangling.mp4", "fine.mp4"})
        write_file(gallery() / name, "v");
    fs::create_directories(thumbs());
    ASSERT_EQ(::mkfifo((thumbs() / "fifo.mp4.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((thumbs() / "fifo.mp4.jpg").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", thumbs() / "zero.mp4.json");
    {
        // 4 GiB that take no room on the disk.
        std::ofstream(thumbs() / "huge.mp4.json") << R"({"width":1,"height":1,"fpsNum":1,"fpsDen":1,"durationMs":1})";
        fs::resize_file(thumbs() / "huge.mp4.json", 4ull << 30);
    }
    fs::create_symlink(outside() / "gone.jpg", thumbs() / "dangling.mp4.jpg");
    ASSERT_TRUE(write_meta_file(gallery(), "fine.mp4", VideoMeta{2, 2, 2, 1, 2, std::nullopt}));

    auto items = list_gallery(app);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 5u);
    for (const auto& item : *items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.meta.has_value(), item.name == "fine.mp4");
        // A thumbnail counts where its information can be read: the FIFO's can, the dangling link's not.
        EXPECT_EQ(item.thumbPath.has_value(), item.name == "fifo.mp4");
    }
    EXPECT_EQ(stored_kf_risk(app, (gallery() / "fifo.mp4").string()), std::nullopt);
}

// Writing a side file where something else bears its name: a regular file of the gallery takes its
// place; neither a device nor a file outside the gallery that a link names is written to.
TEST_F(GalleryTest, SideFileWriterReplacesWhatIsNotARegularFile) {
    fs::create_directories(thumbs());
    ASSERT_EQ(::mkfifo((thumbs() / "fifo.mp4.json").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", thumbs() / "null.mp4.json");
    write_file(outside() / "notes.txt", "the user's own text");
    fs::create_symlink(outside() / "notes.txt", thumbs() / "link.mp4.json");
    const VideoMeta meta{64, 48, 25, 1, 3000, std::nullopt};
    for (const char* name : {"fifo.mp4", "null.mp4", "link.mp4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(write_meta_file(gallery(), name, meta));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meta_file_path(gallery(), name))));
        EXPECT_EQ(read_meta_file(gallery(), name), meta);
    }
    EXPECT_EQ(read_file(outside() / "notes.txt"), "the user's own text");
}

// Removal acts on the entry it is given; the entry itself must lie in the gallery, not only what
// it points to.
TEST_F(GalleryTest, RemovalThroughALinkOutsideTheGalleryIsRefused) {
    write_file(gallery() / "a.mp4", "precious");
    fs::create_directories(outside() / "dir");
    fs::create_symlink(gallery() / "a.mp4", outside() / "link.mp4");
    // ".." after a link to a folder goes up from where the link points.
    fs::create_directory_symlink(outside() / "dir", gallery() / "into-outside");
    fs::create_symlink(gallery() / "a.mp4", outside() / "b.mp4");
    for (const fs::path& path : {outside() / "link.mp4", gallery() / "into-outside" / ".." / "b.mp4"}) {
        SCOPED_TRACE(path.string());
        const auto removed = remove_wallpaper(app, path.string());
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "路径不在壁纸目录内");
    }
    EXPECT_TRUE(fs::is_symlink(outside() / "link.mp4"));
    EXPECT_TRUE(fs::is_symlink(outside() / "b.mp4"));
    EXPECT_EQ(read_file(gallery() / "a.mp4"), "precious");
}

// Every file call stops at a NUL: a storage root or a path cut there names another file.
TEST_F(GalleryTest, PathsWithANulNameNoFile) {
    const fs::path victim = tmp.path() / "victim";
    write_file(victim / "precious.mp4", "precious");
    fs::create_directories(victim / "wallpapers");
    const fs::path settings = tmp.path() / "roaming" / "settings.json";
    write_file(settings, R"({"storageRoot":")" + victim.string() + R"(\u0000/elsewhere"})");
    EXPECT_EQ(load_settings(app).storageRoot, std::nullopt);  // the file counts as damaged

    for (const std::string& path : {(victim / "precious.mp4").string(),
                                    (gallery() / "x.mp4").string() + std::string(1, '\0') + "/../../victim/precious.mp4"}) {
        const auto removed = remove_wallpaper(app, path);
        ASSERT_FALSE(removed);
        EXPECT_THAT(removed.error(), ::testing::AnyOf("路径不在壁纸目录内", "文件不存在或已被移动"));
    }
    EXPECT_EQ(read_file(victim / "precious.mp4"), "precious");
    const auto imported = import_media_file(app, (victim / "precious.mp4").string() + std::string(1, '\0') + ".png");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "源文件不存在");
}

class UntrustedImportTest : public GalleryTest {};

// The source is cut short (or grows) after its size was read: the copy is not the file the user
// picked, so nothing is kept, and no event claims the copy was complete.
TEST_F(UntrustedImportTest, SourceChangingDuringTheCopyFails) {
    struct Case {
        const char* what;
        std::uint64_t resize_to;
        std::string expected;
    } cases[] = {
        {"truncated", 1 << 20, "读取源文件失败: 源文件在复制过程中发生了变化（应为 8388608 字节，实际读到 2097152 字节）"},
        {"grown", 16 << 20, "读取源文件失败: 源文件在复制过程中发生了变化（应为 8388608 字节，实际读到 9437184 字节）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = source("big.png", std::string(8 << 20, 's'));
        // The clock is read after every chunk: change the source after the second one.
        class ResizingClock final : public Clock {
        public:
            ResizingClock(fs::path file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
            time_point now() override {
                if (++calls_ == 3) fs::resize_file(file_, size_);
                return time_point{};
            }
            void sleep_for(duration) override {}

        private:
            fs::path file_;
            std::uint64_t size_;
            int calls_ = 0;
        } resizing(src, c.resize_to);
        app.clock = &resizing;
        shell.clear_events();
        auto item = import_media_file(app, src.string());
        app.clock = &clock;
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error(), c.expected);
        EXPECT_TRUE(names_in(gallery()).empty());
        for (const auto& e : events_named("import:progress"))
            EXPECT_THAT(e.payload, ::testing::Not(HasSubstr(R"("copied":8388608)")));
    }
}

// While the copy runs, the gallery shows nothing of it; the file appears whole under its name.
TEST_F(UntrustedImportTest, PartialCopyIsNeverListed) {
    const fs::path src = source("big.bmp", std::string(4 << 20, 'b'));
    std::vector<std::size_t> seen;
    class ListingClock final : public Clock {
    public:
        explicit ListingClock(std::function<void()> look) : look_(std::move(look)) {}
        time_point now() override {
            look_();
            return time_point{};
        }
        void sleep_for(duration) override {}

    private:
        std::function<void()> look_;
    } listing([&] {
        auto items = list_gallery(app);
        seen.push_back(items ? items->size() : 99);
    });
    app.clock = &listing;
    auto item = import_media_file(app, src.string());
    app.clock = &clock;
    ASSERT_TRUE(item) << item.error();
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen, ::testing::Each(0u));
    EXPECT_EQ(names_in(gallery()), std::vector<std::string>{"big.bmp"});
    EXPECT_EQ(fs::file_size(gallery() / "big.bmp"), 4u << 20);
}

// A killed import leaves its hidden temporary file: never listed, and removed at the next start,
// unless an import still holds it.
TEST_F(UntrustedImportTest, StaleTemporaryFilesAreRemovedAtStart) {
    write_file(gallery() / ".oriselle-import-killed1234.part", std::string(1000, 'k'));
    write_file(gallery() / ".oriselle-import-running99.part", "still copying");
    write_file(gallery() / "photo.png", "kept");
    const int running = ::open((gallery() / ".oriselle-import-running99.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().name, "photo.png");

    meta_scan_running.store(true);
    meta_backfill_thread(app);  // what the start runs over the gallery
    ::close(running);
    EXPECT_EQ(names_in(gallery()), (std::vector<std::string>{".oriselle-import-running99.part", "photo.png"}));
}

// A name whose side files would pass the file system's limit on a name is shortened, so that its
// metadata and thumbnail can be stored; the extension and whole characters stay.
TEST_F(UntrustedImportTest, NamesTooLongForTheirSideFilesAreShortened) {
    const std::string wide = "视";  // three bytes
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {std::string(246, 'a') + ".mp4", std::string(246, 'a') + ".mp4"},  // 250 bytes: fits
        {std::string(248, 'b') + ".mp4", std::string(246, 'b') + ".mp4"},  // 252 bytes
        {std::string(2, 'c') + [&] { std::string s; for (int i = 0; i < 82; ++i) s += wide; return s; }() + ".webm",
         std::string(2, 'c') + [&] { std::string s; for (int i = 0; i < 81; ++i) s += wide; return s; }() + ".webm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        fs::remove_all(gallery());
        auto item = import_media_file(app, source(c.name, "not a video").string());
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->name, c.expected);
        EXPECT_LE(item->name.size() + std::string_view(".json").size(), 255u);
        ASSERT_TRUE(write_meta_file(gallery(), item->name, VideoMeta{1, 1, 1, 1, 1, std::nullopt}));
        EXPECT_TRUE(read_meta_file(gallery(), item->name).has_value());
        // A second import of the same name gets a numbered name that fits as well.
        auto again = import_media_file(app, source(c.name, "again").string());
        ASSERT_TRUE(again) << again.error();
        EXPECT_THAT(again->name, HasSubstr(" (2)."));
        EXPECT_LE(again->name.size() + std::string_view(".json").size(), 255u);
    }
}

}  // namespace
}  // namespace ori
