#pragma once
// Per-user folders: the XDG config and data homes joined with the identifier, and a private
// runtime folder (mode 0700, owned by us, not a link) for the shell's sockets and the tray icon.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "src/common/result.h"

namespace ori::shell::gtk {

std::filesystem::path roaming_dir(const std::string& identifier);
std::filesystem::path local_data_dir(const std::string& identifier);

// Where a runtime folder may go, as the environment says.
struct RuntimePlaces {
    std::optional<std::filesystem::path> xdg_runtime;  // $XDG_RUNTIME_DIR, when set and absolute
    std::filesystem::path temp = "/tmp";
    std::filesystem::path cache;  // $XDG_CACHE_HOME, else ~/.cache
};
RuntimePlaces runtime_places_from_env();

// The first of these that is, or can be made, a private folder of ours:
//   1. $XDG_RUNTIME_DIR/<identifier>;
//   2. <temp>/<identifier>-<uid>, the fixed name a later start looks at first;
//   3. <cache>/<identifier>/run, in our own home, which no other user can take;
//   4. a new folder <temp>/<identifier>-<uid>-XXXXXX with an unpredictable name.
// A folder that is not ours, is a link or other file, that others may write to, or whose
// parent lets others replace it (writable, and not sticky as /tmp is) is never used; so another
// user can at most push us down this list, never stop the start.
Result<std::filesystem::path> choose_runtime_dir(const std::string& identifier, const RuntimePlaces& places);
// choose_runtime_dir for this process's environment, chosen once: every later call in the
// process answers the same folder.
Result<std::filesystem::path> private_runtime_dir(const std::string& identifier);

// Creates `dir` (one level) with mode 0700 when missing and checks, on the opened folder, that
// it is a real folder of ours that nobody else may write to (a mode wider than that is narrowed
// to 0700).
Status ensure_private_dir(const std::filesystem::path& dir);

// Removes the files that dead processes of the program left in the runtime folder `dir`:
// "asset-<pid>.sock" sockets and "tray-icon-<pid>.png" files of our own user whose process no
// longer runs. Anything else is left alone. Returns how many were removed.
std::size_t remove_stale_runtime_files(const std::filesystem::path& dir);

}  // namespace ori::shell::gtk
