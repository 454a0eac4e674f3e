// Monitor labels and the monitor list.
#include "tests/wallpaper_layer/layer_fixture.h"

namespace ori::testing_layer {
namespace {

// The label is "wallpaper-" plus the sanitized monitor name. The index is used when the name is
// missing or empty. For example, "\\\\.\\DISPLAY1" loses its backslashes and dot and gives
// "wallpaper-DISPLAY1", while nullopt with index 10 gives "wallpaper-10".
TEST(WallpaperLabel, FromNameOrIndex) {
    struct Case {
        std::optional<std::string> name;
        std::size_t index;
        const char* label;
    } cases[] = {
        {"\\\\.\\DISPLAY1", 0, "wallpaper-DISPLAY1"},
        {"A_B-C", 3, "wallpaper-A_B-C"},
        {"显示器 #2.", 2, "wallpaper-2"},  // nothing survives the reduction
        {"Dell U2720Q (HDMI)", 0, "wallpaper-DellU2720QHDMI"},
        {"", 4, "wallpaper-4"},
        {std::nullopt, 1, "wallpaper-1"},
        {std::nullopt, 10, "wallpaper-10"},
    };
    for (const auto& c : cases) {
        shell::Monitor m;
        m.name = c.name;
        EXPECT_EQ(wallpaper_label(m, c.index), c.label) << c.name.value_or("<none>");
    }
}

// Backslash, dot, space and the non-ASCII é and ß are dropped. A name made only of dots becomes
// empty.
TEST(WallpaperLabel, SanitizeKeepsOnlyAsciiLettersDigitsUnderscoreHyphen) {
    EXPECT_EQ(sanitize_monitor_name("a\\b.c d-é_9ß"), "abcd-_9");
    EXPECT_EQ(sanitize_monitor_name("..."), "");
}

// On success the shell's list comes back unchanged. On failure the error is a fixed prefix
// followed by the shell's message.
TEST_F(LayerTest, ListMonitorsPassesTheShellsListOrItsError) {
    auto listed = list_monitors(app());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].width, 1920u);

    shell.fail_monitors("显示器列表不可用");
    auto failed = list_monitors(app());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "枚举显示器失败: 显示器列表不可用");
}

}  // namespace
}  // namespace ori::testing_layer
