#pragma once
// The shell's path helpers for pages ("path|…"): they work on the text of paths alone and never
// look at, create or change a file. `path|resolve_directory` names the base folders below.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell/shell_command_args.h"
#include "src/common/result.h"

namespace ori::shell {

// A base folder by its name ("appConfig", "home", …, see BRIDGE.md), or none when this shell
// has no such folder. The name is one of kBaseFolders.
using BaseFolderLookup = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

inline constexpr const char* kBaseFolders[] = {
    "appConfig", "appData", "appLocalData", "appCache", "home",     "config",  "data",  "localData",
    "cache",     "temp",    "desktop",      "document", "download", "picture", "video", "audio",
};

bool is_path_command(const std::string& command);
// The JSON answer of one path command, or its error.
Result<std::string> answer_path_command(const std::string& command, const PageArgs& args,
                                        const BaseFolderLookup& folders);

// The base folders every shell derives the same way from the environment: the XDG homes, the
// program's own folders below them (`roaming`, `local`), the home and temp folders. The user's
// special folders (desktop, …) are the shell's own to add.
std::optional<std::filesystem::path> standard_base_folder(const std::string& name, const std::string& identifier,
                                                          const std::optional<std::filesystem::path>& roaming,
                                                          const std::optional<std::filesystem::path>& local);

// The text helpers themselves, on '/'-separated paths.
std::string normalize_path_text(const std::string& path);
std::string dirname_text(const std::string& path);
std::string basename_text(const std::string& path, const std::optional<std::string>& suffix);
std::string extname_text(const std::string& path);

}  // namespace ori::shell
