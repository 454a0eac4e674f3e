/*
 * Checks the two permission rules: label_matches, where a window pattern must match the whole
 * label and each star stands for any run of characters, and shell_command_allowed, which grants a
 * command only to a window matching a capability's patterns, only when a permission set lists it,
 * and only when the last argument is true.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>

namespace ori::shell {
namespace {

TEST(LabelMatches, WholeLabelWithStar) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // "wallpaper-" matches with the star taking nothing, "wallpaper" fails for lack of the dash,
    // and "a*b*c" fails on "aXXbY" because nothing is left for the closing c.
    for (const Case& c : std::initializer_list<Case>{{"main", "main", true},
                                                     {"main", "main2", false},
                                                     {"main", "xmain", false},
                                                     {"wallpaper-*", "wallpaper-0", true},
                                                     {"wallpaper-*", "wallpaper-", true},
                                                     {"wallpaper-*", "wallpaper", false},
                                                     {"wallpaper-*", "my-wallpaper-0", false},
                                                     {"*", "", true},
                                                     {"a*b*c", "aXXbYc", true},
                                                     {"a*b*c", "aXXbY", false}}) {
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
    }
}

TEST(ShellCommandAllowed, GrantDependsOnLabelCommandAndOrigin) {
    AppContext ctx;
    Capability cap;
    cap.window_patterns = {"main", "wallpaper-*", "warmup"};
    // "core:event|listen" is expected to grant "event|listen", so the part before the colon is not
    // matched against the command.
    cap.permissions = {PermissionSet{"core:default", {"core:event|listen", "event|emit"}}};
    ctx.capabilities.push_back(cap);
    EXPECT_TRUE(shell_command_allowed(ctx, "main", "event|listen", true));
    EXPECT_TRUE(shell_command_allowed(ctx, "wallpaper-DISPLAY1", "event|emit", true));
    EXPECT_TRUE(shell_command_allowed(ctx, "warmup", "event|emit", true));
    EXPECT_FALSE(shell_command_allowed(ctx, "other", "event|emit", true));
    EXPECT_FALSE(shell_command_allowed(ctx, "main", "window|hide", true));
    EXPECT_FALSE(shell_command_allowed(ctx, "main", "event|emit", false));  // remote page
}

}  // namespace
}  // namespace ori::shell
