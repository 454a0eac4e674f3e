#pragma once
// The read-only window queries pages may make ("window|…"), answered the same way by every
// shell from what it knows of its windows and monitors. Sizes and positions are physical pixels.
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/shell/shell_command_args.h"
#include "src/common/result.h"

namespace ori::shell {

struct WindowFacts {
    std::string title;
    double scale_factor = 1.0;
    int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
    int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
    bool fullscreen = false, minimized = false, maximized = false, focused = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = false, enabled = true, always_on_top = false;
    std::string theme = "light";  // or "dark"
    std::optional<Monitor> monitor;  // the one that holds most of the window
};

struct ScreenFacts {
    std::vector<std::string> windows;  // labels
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    std::optional<std::pair<int, int>> cursor;
};

bool is_window_query(const std::string& command);
// The JSON answer of one query about `window` (the window the arguments name), or its error.
Result<std::string> answer_window_query(const std::string& command, const PageArgs& args, const WindowFacts& window,
                                        const ScreenFacts& screen);

// Shell commands of the granted sets that no shell offers pages here: what would create or
// change a window, a menu, a tray or an image, and what only other platforms have.
bool is_unoffered_command(const std::string& command);
std::string unoffered_error(const std::string& command);

// The monitor that holds most of the rectangle, else the one nearest to it.
std::optional<Monitor> monitor_of_rect(const std::vector<Monitor>& monitors, int x, int y, int width, int height);

}  // namespace ori::shell
