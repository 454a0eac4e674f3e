#pragma once
// The permission grant for the shell's own commands that pages call ("event|listen", …).
#include <string>
#include <string_view>

#include "platform/shell/context.h"

namespace ori::shell {

// True when a page of the window `label` may call the shell command `command`: some capability
// of the context matches the whole label and grants the command, and (when the capability says
// so) the page was loaded from the embedded assets.
bool shell_command_allowed(const AppContext& context, const std::string& label, const std::string& command,
                           bool page_is_local);

// Whole-text pattern match where '*' stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);
// Whole-label pattern match where '*' stands for any run of characters.
bool label_matches(const std::string& pattern, const std::string& label);

}  // namespace ori::shell
