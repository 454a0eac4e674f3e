#pragma once
#include <filesystem>

#include "src/common/result.h"

namespace ori {

// Writes a JPEG cover of the video to `output` (touched only once a picture was found).
Status make_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& output);

}  // namespace ori
