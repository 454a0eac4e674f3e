#pragma once
// Per-user folders: the XDG config and data homes joined with the identifier, and a private
// (0700, owned by us, not a link) runtime folder for the shell's sockets.
#include <filesystem>
#include <string>

#include "src/common/result.h"

namespace ori::shell::gtk {

std::filesystem::path roaming_dir(const std::string& identifier);
std::filesystem::path local_data_dir(const std::string& identifier);
// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> without one; created when missing.
Result<std::filesystem::path> private_runtime_dir(const std::string& identifier);
// Creates `dir` (one level) with mode 0700 when missing and checks that it is a real folder of
// ours that nobody else can enter.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace ori::shell::gtk
