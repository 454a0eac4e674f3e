#pragma once
// The page files and icon embedded into the program by the build (generated source).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/context.h"

namespace ori::embedded {

const std::vector<shell::EmbeddedAsset>& assets();
// 'sha256-…' policy sources of the embedded script files, in path order.
const std::vector<std::string>& script_hashes();
// The 32 x 32 RGBA default window icon (4,096 bytes).
const std::vector<std::uint8_t>& default_icon_rgba();

}  // namespace ori::embedded
