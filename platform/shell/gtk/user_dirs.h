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
    std::filesystem::path temp = "/tmp";  // $TMPDIR, when set and absolute
    std::filesystem::path cache;  // $XDG_CACHE_HOME, else ~/.cache
};
RuntimePlaces runtime_places_from_env();

struct RuntimeDir {
    std::filesystem::path path;
    // No fixed place was usable: the folder is one of ours beside the fixed temp name, which a
    // start that runs at the same time may not find, so the single instance meets in the
    // abstract socket namespace instead (see instance_socket).
    bool last_resort = false;
};

// The first of these that is, or can be made, a private folder of ours:
//   1. $XDG_RUNTIME_DIR/<identifier>;
//   2. <temp>/<identifier>-<uid>, the fixed name a later start looks at first;
//   3. <cache>/<identifier>/run, in our own home;
//   4. last, a folder <temp>/<identifier>-<uid>-XXXXXX of ours that an earlier start made, else
//      a new one with an unpredictable name.
// A folder that is not ours, is a link or other file, or that others may write to is never
// used, nor one below a folder that somebody else could rearrange (owned by another user, or
// writable by others and not sticky as /tmp is), all the way up to the root; so another user
// can at most push us down this list, never stop the start. Paths longer than a socket address
// holds are fine (see fdchan::SocketAddress).
Result<RuntimeDir> choose_runtime_dir(const std::string& identifier, const RuntimePlaces& places);
// choose_runtime_dir for this process's environment, chosen once: every later call in the
// process answers the same folder.
Result<RuntimeDir> private_runtime_dir(const std::string& identifier);

// Where the single instance listens: "instance.sock" in a fixed runtime folder; after the last
// resort an abstract socket named after the identifier, our uid and the temp folder, whose
// peers the single instance checks by their credentials.
std::string instance_socket(const std::string& identifier, const RuntimeDir& dir);

// Whether nobody but us (and root) could replace `dir` or any folder above it.
Status ancestors_are_safe(const std::filesystem::path& dir);

// Creates `dir` (one level) with mode 0700 when missing and checks, on the opened folder, that
// it is a real folder of ours that nobody else may write to (a mode wider than that is narrowed
// to 0700).
Status ensure_private_dir(const std::filesystem::path& dir);

// Removes the files that dead processes of the program left in the runtime folder `dir`:
// "asset-<pid>.sock" sockets and "tray-icon-<pid>.png" files of our own user whose process no
// longer runs. Anything else is left alone. Returns how many were removed.
std::size_t remove_stale_runtime_files(const std::filesystem::path& dir);

}  // namespace ori::shell::gtk
