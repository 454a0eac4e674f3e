// Media kinds, GalleryItem JSON, the metadata side file and the listing.
#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include <gmock/gmock.h>

#include "src/settings/settings.h"
#include "tests/gallery/gallery_fixture.h"

namespace ori {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::GalleryTest;
using testing::read_file;
using testing::write_file;

// The kind goes by the last extension of the final path component, lower-cased. A name that is
// only a dot plus extension has no extension, a trailing dot gives an empty one, trailing spaces
// are kept so "mp4 " matches nothing, and a name that is not valid UTF-8 has none.
TEST(MediaKinds, ByLowerCasedLastExtension) {
    struct Case {
        const char* name;
        std::optional<std::string> ext;
        bool video;
        bool image;
    };
    // Videos are mp4, m4v and webm. Images are jpg, jpeg, png, webp, bmp and gif. Anything else,
    // mov included, is neither.
    const std::vector<Case> cases = {
        {"CLIP.MP4", "mp4", true, false},      {"x.M4v", "m4v", true, false},
        {"a.b.webm", "webm", true, false},     {"Photo.JPEG", "jpeg", false, true},
        {"p.jpg", "jpg", false, true},         {"p.PNG", "png", false, true},
        {"p.webp", "webp", false, true},       {"p.bmp", "bmp", false, true},
        {"p.gif", "gif", false, true},         {"notes.txt", "txt", false, false},
        {"clip.mov", "mov", false, false},     {"archive.mp4.bak", "bak", false, false},
        {".mp4", std::nullopt, false, false},  {"noext", std::nullopt, false, false},
        {"ends.", "", false, false},           {"clip.mp4 ", "mp4 ", false, false},
        {"dir.mp4/inner.png", "png", false, true},
        {"bad.\xFFmp4", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowercase_extension(c.name), c.ext);
        EXPECT_EQ(is_video_file(c.name), c.video);
        EXPECT_EQ(is_image_file(c.name), c.image);
    }
}

// The reader takes either an object with width, height, fpsNum, fpsDen and durationMs plus an
// optional kfRisk, or an array of five or six values in that order. Numbers must be non-negative
// integers with no fraction or leading zero, with width fitting 32 bits and duration 64 bits.
// Anything malformed gives nullopt rather than a partial value.
TEST(VideoMetaReader, FollowsTheReaderRules) {
    const VideoMeta plain{1920, 1080, 30, 1, 15000, std::nullopt};
    VideoMeta risky = plain;
    risky.kfRisk = "编码结构异常：整条视频没有关键帧";
    struct Case {
        const char* what;
        std::string text;
        std::optional<VideoMeta> expected;
    };
    // Any repeated key is refused, even an unknown one. Unknown members are skipped whatever they
    // hold, so a huge number is harmless there. Trailing whitespace is allowed, but trailing text,
    // a byte-order mark, bad UTF-8, a raw control character in the risk, or bytes after an
    // embedded NUL refuse the whole text.
    const std::vector<Case> cases = {
        {"plain", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})", plain},
        {"risk", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000,"kfRisk":"编码结构异常：整条视频没有关键帧"})",
         risky},
        {"null risk", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000,"kfRisk":null})", plain},
        {"extra member", R"({"codec":{"x":[1]},"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         plain},
        {"white space after", "{\"width\":1920,\"height\":1080,\"fpsNum\":30,\"fpsDen\":1,\"durationMs\":15000} \r\n\t",
         plain},
        {"missing durationMs", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1})", std::nullopt},
        {"negative width", R"({"width":-1,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})", std::nullopt},
        {"width past 32 bits", R"({"width":4294967296,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         std::nullopt},
        {"fractional width", R"({"width":1920.0,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         std::nullopt},
        {"width as text", R"({"width":"1920","height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})", std::nullopt},
        {"repeated key", R"({"width":1920,"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         std::nullopt},
        {"repeated other key", R"({"x":1,"x":1,"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         std::nullopt},
        {"text after", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000}x)", std::nullopt},
        {"risk as number", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000,"kfRisk":1})",
         std::nullopt},
        {"truncated", R"({"width":1920,"height":1080,"fpsNum":30,"fp)", std::nullopt},
        {"array of five", "[1920,1080,30,1,15000]", plain},
        {"array of six", "[1920,1080,30,1,15000,\"编码结构异常：整条视频没有关键帧\"]", risky},
        {"array with null risk", "[1920,1080,30,1,15000,null]", plain},
        {"array of four", "[1920,1080,30,1]", std::nullopt},
        {"array of seven", "[1920,1080,30,1,15000,null,1]", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF[1920,1080,30,1,15000]", std::nullopt},
        {"invalid UTF-8", "[1920,1080,30,1,15000,\"\xC0\xAF\"]", std::nullopt},
        // The writer's own form is read without the general parser; its edges must agree with it.
        {"leading zero", R"({"width":01920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})", std::nullopt},
        {"zero width", R"({"width":0,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         VideoMeta{0, 1080, 30, 1, 15000, std::nullopt}},
        {"largest values", R"({"width":4294967295,"height":1,"fpsNum":1,"fpsDen":1,"durationMs":18446744073709551615})",
         VideoMeta{4294967295u, 1, 1, 1, 18446744073709551615ull, std::nullopt}},
        {"duration past 64 bits", R"({"width":1,"height":1,"fpsNum":1,"fpsDen":1,"durationMs":18446744073709551616})",
         std::nullopt},
        {"escaped risk", R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000,"kfRisk":"a\"b\u00e9"})",
         [&] { VideoMeta m = plain; m.kfRisk = "a\"b\xC3\xA9"; return m; }()},
        {"control character in the risk", "{\"width\":1920,\"height\":1080,\"fpsNum\":30,\"fpsDen\":1,\"durationMs\":15000,"
                                          "\"kfRisk\":\"a\tb\"}", std::nullopt},
        {"NUL then garbage", std::string(R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})") +
                                 std::string(1, '\0') + "junk",
         std::nullopt},
        {"huge number in a skipped member", R"({"x":1e999999,"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         plain},
        {"huge number as the width", R"({"width":1e999999,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})",
         std::nullopt},
    };
    // Each case compares the whole optional, so a partial read fails just as surely as a wrong
    // value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deserialize_video_meta(c.text), c.expected);
    }
}

// The item writer emits members in a fixed order with no spaces. It writes a missing modifiedMs or
// thumbPath as null and leaves meta out entirely when it is absent. The largest 64-bit size is
// written exactly.
TEST(GalleryItemJson, LeavesMetaOutAndWritesNulls) {
    GalleryItem item;
    item.name = "a.mp4";
    item.path = "/g/a.mp4";
    item.kind = "video";
    item.sizeBytes = 18446744073709551615u;
    EXPECT_EQ(serialize_gallery_item(item),
              R"({"name":"a.mp4","path":"/g/a.mp4","kind":"video","sizeBytes":18446744073709551615,)"
              R"("modifiedMs":null,"thumbPath":null})");
    item.modifiedMs = 1700000000123u;
    item.thumbPath = "/g/.thumbs/a.mp4.jpg";
    item.meta = VideoMeta{64, 48, 10, 1, 1000, std::nullopt};
    // A list of items opens with "[".
    EXPECT_EQ(serialize_gallery_list({item, item}).substr(0, 1), "[");
    EXPECT_EQ(serialize_gallery_item(item),
              R"({"name":"a.mp4","path":"/g/a.mp4","kind":"video","sizeBytes":18446744073709551615,)"
              R"("modifiedMs":1700000000123,"thumbPath":"/g/.thumbs/a.mp4.jpg",)"
              R"("meta":{"width":64,"height":48,"fpsNum":10,"fpsDen":1,"durationMs":1000}})");
    // Progress payloads use the same compact form that the import's events carry.
    EXPECT_EQ(serialize_copy_progress({1048576, 5242880}), R"({"copied":1048576,"total":5242880})");
}

// The list writes each item's metadata itself; it must be byte for byte what the metadata's own
// writer gives, whatever the risk text holds.
TEST(GalleryItemJson, MetaIsWrittenAsTheMetadataWriterWritesIt) {
    // The risks cover none, plain text, characters that need escaping, and invalid or cut-off
    // UTF-8, so both writers must agree on escaping and on how bad bytes come out.
    const std::optional<std::string> risks[] = {
        std::nullopt, "编码结构异常：整条视频没有关键帧", "quote \" backslash \\ tab \t nl \n bell \a del \x7f",
        "bad \xff\xfe bytes and \xe4\xb8 cut"};
    for (const auto& risk : risks) {
        GalleryItem item;
        item.name = "a.mp4";
        item.kind = "video";
        // These are extreme values: the largest 32-bit width, zero height, a 30000/1001 frame rate
        // and the largest 64-bit duration.
        item.meta = VideoMeta{4294967295u, 0, 30000, 1001, 18446744073709551615u, risk};
        const std::string json = serialize_gallery_list({item, item});
        const std::string meta = serialize_video_meta(*item.meta);
        const std::string one = serialize_gallery_item(item);
        // meta is the last member of an item.
        EXPECT_TRUE(one.ends_with(",\"meta\":" + meta + "}")) << one;
        // A list is its items joined by a single comma, with no spacing.
        EXPECT_EQ(json, "[" + one + "," + one + "]");
    }
}

// The result is milliseconds since the Unix epoch, truncated: 5 s plus 999,999 ns gives 5000, not
// 5001. Any time before 1970, even by 1 ns, gives nullopt.
TEST(FileTimes, MillisecondsSince1970) {
    using namespace std::chrono;
    // Builds a file_clock time from nanoseconds since 1970, by way of sys_time.
    const auto at = [](nanoseconds since_epoch) { return file_clock::from_sys(sys_time<nanoseconds>(since_epoch)); };
    EXPECT_EQ(system_time_to_ms(at(nanoseconds(0))), 0u);
    EXPECT_EQ(system_time_to_ms(at(seconds(5) + nanoseconds(999'999))), 5000u);
    EXPECT_EQ(system_time_to_ms(at(seconds(1'700'000'000) + milliseconds(123) + nanoseconds(999'999))),
              1'700'000'000'123u);
    EXPECT_EQ(system_time_to_ms(at(nanoseconds(-1))), std::nullopt);
    EXPECT_EQ(system_time_to_ms(at(-hours(24 * 365))), std::nullopt);

    // Past 2262 nanoseconds since 1970 no longer fit 64 bits; the milliseconds still do.
    const auto in_2300 = file_clock::from_sys(sys_seconds(seconds(10'413'792'000))) + milliseconds(7);
    // 10,413,792,000 s is about 1.04e19 ns, past the int64 limit of about 9.22e18, yet
    // 10,413,792,000,007 ms must come back exactly.
    EXPECT_EQ(system_time_to_ms(time_point_cast<file_clock::duration>(in_2300)), 10'413'792'000'007u);
    // unix_time_to_ms takes whole seconds and nanoseconds, and 7,999,999 ns truncates to 7 ms. A
    // negative second count, or one whose millisecond value would overflow 64 bits, gives nullopt.
    EXPECT_EQ(unix_time_to_ms(10'413'792'000, 7'999'999), 10'413'792'000'007u);
    EXPECT_EQ(unix_time_to_ms(-1, 999'999'999), std::nullopt);
    EXPECT_EQ(unix_time_to_ms(std::numeric_limits<std::int64_t>::max(), 0), std::nullopt);
}

// Side files sit in a .thumbs folder under the given folder and are named after the media file
// plus .jpg or .json.
TEST(SideFiles, PathsAndWriter) {
    testing::TempDir tmp;
    const fs::path folder = tmp.path() / "wallpapers";
    EXPECT_EQ(thumb_file_path(folder, "clip.mp4"), folder / ".thumbs" / "clip.mp4.jpg");
    EXPECT_EQ(meta_file_path(folder, "clip.mp4"), folder / ".thumbs" / "clip.mp4.json");

    const VideoMeta meta{1920, 1080, 30, 1, 15000, std::nullopt};
    ASSERT_TRUE(write_meta_file(folder, "clip.mp4", meta));
    // The writer's form is a compact object, with kfRisk left out when absent.
    EXPECT_EQ(read_file(meta_file_path(folder, "clip.mp4")),
              R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})");
    EXPECT_EQ(read_meta_file(folder, "clip.mp4"), meta);

    // Replaced in place by a shorter text, nothing of the old one left.
    write_file(meta_file_path(folder, "x.mp4"), std::string(500, ' ') + "garbage");
    ASSERT_TRUE(write_meta_file(folder, "x.mp4", meta));
    EXPECT_EQ(read_meta_file(folder, "x.mp4"), meta);

    EXPECT_EQ(read_meta_file(folder, "missing.mp4"), std::nullopt);
    // A folder at the side file's path reads as nullopt and cannot be written over.
    fs::create_directories(meta_file_path(folder, "dir.mp4"));
    EXPECT_EQ(read_meta_file(folder, "dir.mp4"), std::nullopt);
    auto into_dir = write_meta_file(folder, "dir.mp4", meta);
    ASSERT_FALSE(into_dir);
    EXPECT_THAT(into_dir.error(), StartsWith("写入元数据失败: "));

    const fs::path blocked = tmp.path() / "blocked";
    // A file named .thumbs blocks the folder, and the error says the folder could not be created.
    write_file(blocked / ".thumbs", "a file");
    auto no_thumbs = write_meta_file(blocked, "clip.mp4", meta);
    ASSERT_FALSE(no_thumbs);
    EXPECT_THAT(no_thumbs.error(), StartsWith("创建封面目录失败: "));
}

// Sets a file's modification time in whole seconds since 1970; negative values reach before it.
void set_time(const fs::path& path, std::chrono::seconds since_epoch) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(since_epoch)));
}

// Listing creates a missing gallery folder and returns an empty list rather than an error.
TEST_F(GalleryTest, MissingFolderIsCreatedAndListsEmpty) {
    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
    EXPECT_TRUE(fs::is_directory(gallery()));
}

TEST_F(GalleryTest, ListsOnlyMediaFiles) {
    for (const char* name : {"CLIP.MP4", "Photo.JPEG", "notes.txt", "clip.mov", "archive.mp4.bak", ".mp4"})
        write_file(gallery() / name, "x");
    fs::create_directories(gallery() / "folder.mp4");
    fs::create_directories(thumbs());
    write_file(outside() / "linked.webm", "linked");
    fs::create_symlink(outside() / "linked.webm", gallery() / "link.webm");
    fs::create_symlink(gallery() / "folder.mp4", gallery() / "dirlink.mp4");
    fs::create_symlink(outside() / "gone.mp4", gallery() / "dangling.mp4");

    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    std::vector<std::string> names;
    for (auto& item : *items) names.push_back(item.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("CLIP.MP4", "Photo.JPEG", "link.webm"));
    for (auto& item : *items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.path, (gallery() / item.name).string());
        EXPECT_EQ(item.kind, item.name == "Photo.JPEG" ? "image" : "video");
        EXPECT_EQ(item.sizeBytes, item.name == "link.webm" ? 6u : 1u);
        EXPECT_TRUE(item.modifiedMs.has_value());
    }
}

// A video's thumbPath is set only when its .jpg exists, and its meta comes from a readable side
// file; a file lacking required members counts as none. An image is its own thumbnail and never
// gets meta, even with a valid side file.
TEST_F(GalleryTest, ThumbnailsAndMetaOfVideosAndImages) {
    write_file(gallery() / "clip.mp4", "v");
    write_file(gallery() / "bare.webm", "v");
    write_file(gallery() / "photo.png", "i");
    write_file(thumbs() / "clip.mp4.jpg", "jpeg");
    ASSERT_TRUE(write_meta_file(gallery(), "clip.mp4", VideoMeta{64, 48, 10, 1, 1000, "码率过高"}));
    ASSERT_TRUE(write_meta_file(gallery(), "photo.png", VideoMeta{1, 1, 1, 1, 1, std::nullopt}));
    write_file(meta_file_path(gallery(), "bare.webm"), R"({"width":64,"height":48})");

    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    for (auto& item : *items) {
        SCOPED_TRACE(item.name);
        if (item.name == "clip.mp4") {
            EXPECT_EQ(item.thumbPath, (thumbs() / "clip.mp4.jpg").string());
            ASSERT_TRUE(item.meta);
            EXPECT_EQ(item.meta->kfRisk, "码率过高");
        } else if (item.name == "bare.webm") {
            EXPECT_EQ(item.thumbPath, std::nullopt);
            EXPECT_EQ(item.meta, std::nullopt);
        } else {
            EXPECT_EQ(item.thumbPath, item.path);
            EXPECT_EQ(item.meta, std::nullopt);
        }
    }
}

// Items are ordered newest first by milliseconds. Equal times keep the directory order, and files
// without a time go last.
TEST_F(GalleryTest, NewestFirstWithStableTiesAndTimelessLast) {
    fs::create_directories(gallery());
    for (const char* name : {"w.mp4", "x.png", "y.webm", "z.gif"}) write_file(gallery() / name, "x");
    // The file system decides the listing order; hand out the times in that order.
    std::vector<std::string> listing;
    for (auto& entry : fs::directory_iterator(gallery())) listing.push_back(entry.path().filename().string());
    ASSERT_EQ(listing.size(), 4u);
    set_time(gallery() / listing[0], std::chrono::seconds(5));
    set_time(gallery() / listing[1], std::chrono::seconds(9));
    set_time(gallery() / listing[2], std::chrono::seconds(-5));  // before 1970: no time
    set_time(gallery() / listing[3], std::chrono::seconds(9));

    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    std::vector<std::string> order;
    for (auto& item : *items) order.push_back(item.name);
    // With times of 5, 9, -5 and 9 seconds, the two at 9 s come first in listing order, then the
    // one at 5 s, then the one before 1970 that has no time.
    EXPECT_EQ(order, (std::vector<std::string>{listing[1], listing[3], listing[0], listing[2]}));
    EXPECT_EQ(items->at(0).modifiedMs, 9000u);
    EXPECT_EQ(items->at(3).modifiedMs, std::nullopt);
}

TEST_F(GalleryTest, FarFutureTimeIsListedExactly) {
    write_file(gallery() / "future.mp4", "x");
    // UTIME_OMIT leaves the access time alone. The modification time of 10,413,792,000 s plus
    // 5,000,000 ns must list as 10,413,792,000,005 ms and sort ahead of a file written now.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 5'000'000}};  // 2300-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (gallery() / "future.mp4").c_str(), times, 0), 0);
    write_file(gallery() / "now.png", "x");
    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(items->at(0).name, "future.mp4");
    EXPECT_EQ(items->at(0).modifiedMs, 10'413'792'000'005u);
}

// A name that is not valid UTF-8 is reported as empty, and its path is converted lossily with the
// replacement character. The thumbnail lookup uses the empty name, so ".thumbs/.jpg" is found.
TEST_F(GalleryTest, NameThatIsNotUnicodeIsListedEmpty) {
    write_file(gallery() / "\xFF.mp4", "x");
    write_file(thumbs() / ".jpg", "x");
    auto items = list_gallery(app);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->at(0).name, "");
    EXPECT_EQ(items->at(0).path, (gallery() / "\xEF\xBF\xBD.mp4").string());
    EXPECT_EQ(items->at(0).thumbPath, (thumbs() / ".jpg").string());
}

TEST_F(GalleryTest, ListingErrors) {
    // The gallery folder's place taken by a file.
    write_file(gallery(), "x");
    auto listed = list_gallery(app);
    ASSERT_FALSE(listed);
    // Reading the folder fails, and the error carries the directory-read prefix.
    EXPECT_THAT(listed.error(), StartsWith("读取目录失败: "));

    // No local folder at all: the resolver's text, unchanged.
    shell::testing::HeadlessShell bare;
    App bare_app{&bare};
    auto unresolved = list_gallery(bare_app);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), bare.app_local_data_dir().error());
    // Without a local folder, the stored risk is simply absent rather than an error.
    EXPECT_EQ(stored_kf_risk(bare_app, "/x/clip.mp4"), std::nullopt);
}

// Only the file name counts: a path outside the gallery still finds the gallery's side file for
// that name. A missing side file or a missing risk gives nullopt, and "/" has no file name at all.
TEST_F(GalleryTest, StoredRiskGoesByFileNameAlone) {
    ASSERT_TRUE(write_meta_file(gallery(), "clip.mp4", VideoMeta{1, 1, 1, 1, 1, "编码结构异常：片尾约 3 秒没有关键帧"}));
    ASSERT_TRUE(write_meta_file(gallery(), "fine.mp4", VideoMeta{1, 1, 1, 1, 1, std::nullopt}));
    EXPECT_EQ(stored_kf_risk(app, (outside() / "clip.mp4").string()), "编码结构异常：片尾约 3 秒没有关键帧");
    EXPECT_EQ(stored_kf_risk(app, (gallery() / "fine.mp4").string()), std::nullopt);
    EXPECT_EQ(stored_kf_risk(app, (gallery() / "other.mp4").string()), std::nullopt);
    EXPECT_EQ(stored_kf_risk(app, "/"), std::nullopt);
}

}  // namespace
}  // namespace ori
