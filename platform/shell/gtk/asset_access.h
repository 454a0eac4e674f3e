#pragma once
// Opening a file named by an asset URL, only inside the asset scope. Every refusal is the same
// (a missing file and a file outside the scope look alike to the page).
#include <filesystem>
#include <functional>
#include <string>

#include "src/common/result.h"

namespace ori::shell::gtk {

using AssetAllowed = std::function<bool(const std::filesystem::path&)>;

inline constexpr const char* kAssetRefused = "资源不可用";

// A read-only descriptor of the regular file the URL names, or kAssetRefused. The file actually
// opened is checked again by its resolved name, so a link swapped in after the first check
// cannot widen the scope.
Result<int> open_asset_checked(const AssetAllowed& allowed, const std::string& url);

// A MIME type for an image or video file by its extension ("application/octet-stream" else).
std::string asset_mime_type(const std::filesystem::path& path);

}  // namespace ori::shell::gtk
