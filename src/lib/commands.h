#pragma once
// The command table: every call a page makes to one of the program's own commands.
#include <atomic>

#include "platform/shell/shell.h"
#include "src/common/app.h"

namespace ori {

// Set around an import's pool job; read by the storage migration.
extern std::atomic<bool> import_running;

// Returns whether the name is one of the program's commands; a known command is answered once.
bool dispatch_command(App app, const shell::Invocation& call);

Status open_url_in_browser(App app, const std::string& url);
Status open_path_in_explorer(App app, const std::string& path);

}  // namespace ori
