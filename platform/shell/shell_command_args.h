#pragma once
// The arguments of the shell's own page commands, read the same way by every shell. Missing or
// ill-typed optional members take their defaults; see BRIDGE.md for each command.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"
#include "src/common/result.h"

namespace ori::shell {

using PageArgs = nlohmann::ordered_json;

// A text member, or none when missing or not text.
std::optional<std::string> text_arg(const PageArgs& args, const char* key);
bool bool_arg(const PageArgs& args, const char* key, bool fallback);

// "dialog|message", "dialog|ask", "dialog|confirm".
struct MessageDialogArgs {
    std::string message;
    std::optional<std::string> title;
    std::string kind = "info";  // "info", "warning" or "error"
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};
MessageDialogArgs message_dialog_args(const PageArgs& args);

// "dialog|open" and "dialog|save".
struct FileDialogArgs {
    std::optional<std::string> title;
    bool multiple = false;   // open only
    bool directory = false;  // open only
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
    bool can_create_directories = true;
};
FileDialogArgs file_dialog_args(const PageArgs& args);

// "opener|open_url": the URL when the opener may open it (a mailto:, tel:, http:// or https://
// URL, the scheme in any letter case, with the system's default handler), else the refusal.
Result<std::string> opener_url_arg(const PageArgs& args);

// "opener|reveal_item_in_dir": the item to show in its folder (an absolute path of something
// that exists; the item itself is never opened), else the refusal.
Result<std::string> reveal_path_arg(const PageArgs& args);

// "window|…" queries: the window named by `label`, else the calling window.
std::string target_window_arg(const PageArgs& args, const std::string& caller);

// The refusal of a shell command outside the grant.
std::string not_allowed_error(const std::string& command, const std::string& label);

}  // namespace ori::shell
