#include "platform/shell/asset_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/shell/temp_dir.h"

namespace ori::shell {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes one byte so the file really exists, since
// allows() refuses paths that are not on disk.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        local = tmp.path() / "local";
        touch(local / "wallpapers" / "a.mp4");
        touch(local / "wallpapers" / "deep" / "er" / "b.png");
        touch(local / "wallpapers" / ".thumbs" / "a.mp4.jpg");
        touch(local / "backup" / "old.mp4");
        // Sits directly in the data folder but under neither pattern, so it must be refused.
        touch(local / "secret.txt");
        // Lies beside the data folder, not under it, and is the target of the '..' and link
        // escapes below.
        touch(tmp.path() / "outside" / "c.mp4");
    }
    AssetScope scope() const {
        return AssetScope({"$APPLOCALDATA/wallpapers/**/*", "$APPLOCALDATA/backup/**/*"}, local);
    }
    ori::testing::TempDir tmp;
    fs::path local;
};

TEST_F(AssetScopeTest, PatternsCoverEveryDepthAndDotFilesButNothingElse) {
    auto s = scope();
    EXPECT_TRUE(s.allows(local / "wallpapers" / "a.mp4"));
    EXPECT_TRUE(s.allows(local / "wallpapers" / "deep" / "er" / "b.png"));
    EXPECT_TRUE(s.allows(local / "wallpapers" / ".thumbs" / "a.mp4.jpg"));
    EXPECT_TRUE(s.allows(local / "backup" / "old.mp4"));
    EXPECT_FALSE(s.allows(local / "secret.txt"));
    EXPECT_FALSE(s.allows(tmp.path() / "outside" / "c.mp4"));
    EXPECT_FALSE(s.allows(local / "wallpapers" / "missing.mp4"));  // must exist
    EXPECT_FALSE(s.allows("wallpapers/a.mp4"));                    // relative
}

TEST_F(AssetScopeTest, DotDotAndLinksCannotLeaveTheScope) {
    auto s = scope();
    // The text begins with wallpapers/ but resolves to local/secret.txt, so a prefix check on the
    // unresolved text would wrongly pass it.
    EXPECT_FALSE(s.allows(local / "wallpapers" / ".." / "secret.txt"));
    EXPECT_FALSE(s.allows(local / "wallpapers" / "deep" / ".." / ".." / ".." / "outside" / "c.mp4"));
    // The link lives inside an allowed folder but points outside it, and the refusal below shows
    // the target decides, not the link's own location.
    fs::create_symlink(tmp.path() / "outside" / "c.mp4", local / "wallpapers" / "link.mp4");
    fs::create_directory_symlink(tmp.path() / "outside", local / "wallpapers" / "linkdir");
    EXPECT_FALSE(s.allows(local / "wallpapers" / "link.mp4"));
    EXPECT_FALSE(s.allows(local / "wallpapers" / "linkdir" / "c.mp4"));
}

TEST_F(AssetScopeTest, DataFolderBehindALinkStillMatches) {
    // The scope is built from a link to the data folder, so both spellings of the same file must
    // match, which needs links resolved on both sides of the comparison.
    fs::create_directory_symlink(local, tmp.path() / "alias");
    AssetScope s({"$APPLOCALDATA/wallpapers/**/*"}, tmp.path() / "alias");
    EXPECT_TRUE(s.allows(local / "wallpapers" / "a.mp4"));
    EXPECT_TRUE(s.allows(tmp.path() / "alias" / "wallpapers" / "a.mp4"));
}

TEST_F(AssetScopeTest, AddedFolderIsAllowedRecursivelyOrOneLevel) {
    auto s = scope();
    touch(tmp.path() / "custom" / "wallpapers" / "x.mp4");
    touch(tmp.path() / "flat" / "y.png");
    touch(tmp.path() / "flat" / "sub" / "z.png");
    EXPECT_FALSE(s.allows(tmp.path() / "custom" / "wallpapers" / "x.mp4"));
    // true grants the whole tree under custom, and a value in the result means the folder was
    // accepted.
    ASSERT_TRUE(s.allow_directory(tmp.path() / "custom", true).has_value());
    // false grants only files directly in flat, so flat/sub/z.png stays refused.
    ASSERT_TRUE(s.allow_directory(tmp.path() / "flat", false).has_value());
    EXPECT_TRUE(s.allows(tmp.path() / "custom" / "wallpapers" / "x.mp4"));
    EXPECT_TRUE(s.allows(tmp.path() / "flat" / "y.png"));
    EXPECT_FALSE(s.allows(tmp.path() / "flat" / "sub" / "z.png"));
    // custom/.. resolves outside every allowed folder, so the added grant does not reach it.
    EXPECT_FALSE(s.allows(tmp.path() / "custom" / ".." / "outside" / "c.mp4"));
    // A folder whose name only starts like the added one is not inside it.
    touch(tmp.path() / "custom2" / "w.mp4");
    EXPECT_FALSE(s.allows(tmp.path() / "custom2" / "w.mp4"));
}

TEST(AssetUrl, RoundTripsLikeEncodeUriComponent) {
    fs::path p = "/home/u/壁纸 目录/a+b&c(1)!~*'.mp4";
    std::string url = path_to_asset_url(p);
    // Encoded as encodeURIComponent does: '/' becomes %2F, space %20, '+' %2B, '&' %26 and
    // non-ASCII characters their UTF-8 bytes, while ( ) ! ~ * ' and the dot are kept.
    EXPECT_EQ(url, "asset://localhost/%2Fhome%2Fu%2F%E5%A3%81%E7%BA%B8%20%E7%9B%AE%E5%BD%95%2Fa%2Bb%26c(1)!~*'.mp4");
    auto back = asset_url_to_path(url);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
}

TEST(AssetUrl, MalformedUrlsAreErrors) {
    // Each is refused: wrong scheme, an escape cut short, non-hex digits, an empty path, an
    // encoded NUL byte, bytes that are not valid UTF-8, and a host other than localhost.
    for (const char* bad : {"http://localhost/%2Fa", "asset://localhost/%2", "asset://localhost/%zz",
                            "asset://localhost/", "asset://localhost/%00", "asset://localhost/%C3%28",
                            "asset://other/%2Fa"}) {
        EXPECT_FALSE(asset_url_to_path(bad).has_value()) << bad;
    }
}

TEST_F(AssetScopeTest, PercentEncodedDotDotIsRefusedAfterDecoding) {
    auto s = scope();
    // Dots are not escaped, so decoding gives back the '..' path unchanged, and the scope check,
    // not the decoder, must refuse it.
    auto url = path_to_asset_url(local / "wallpapers" / ".." / "secret.txt");
    auto path = asset_url_to_path(url);
    ASSERT_TRUE(path.has_value());
    EXPECT_FALSE(s.allows(*path));
    auto ok = asset_url_to_path(path_to_asset_url(local / "wallpapers" / "a.mp4"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(s.allows(*ok));
}

}  // namespace
}  // namespace ori::shell
