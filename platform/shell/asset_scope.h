#pragma once
// The asset-protocol scope: the configured patterns ("$APPLOCALDATA/wallpapers/**/*") plus the
// folders added while the program runs. Shared by every shell implementation. Thread-safe.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/result.h"

namespace ori::shell {

class AssetScope {
public:
    // `patterns` use $APPLOCALDATA for `local_data_dir`; "**" matches any number of folder
    // levels (zero included), "*" any file name, dot files included.
    AssetScope(std::vector<std::string> patterns, std::filesystem::path local_data_dir);

    Status allow_directory(const std::filesystem::path& dir, bool recursive);
    // Whether a path is inside the scope. The path is made canonical first (links resolved, ".."
    // removed), so an escape through a link or ".." is refused; a path that does not exist is refused.
    bool allows(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> patterns_;  // expanded, absolute
    std::vector<std::pair<std::filesystem::path, bool>> dirs_;
};

// Decodes the path part of an "asset://localhost/<percent-encoded path>" URL. An error for a
// malformed URL or encoding (never a partial path).
Result<std::filesystem::path> asset_url_to_path(const std::string& url);
// The page-side conversion, for native code and tests.
std::string path_to_asset_url(const std::filesystem::path& path);

}  // namespace ori::shell
