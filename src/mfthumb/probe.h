#pragma once
#include <filesystem>

#include "src/common/result.h"
#include "src/mfthumb/video_meta.h"

namespace ori {

// Probes a video on its own short thread; callable from any thread.
Result<VideoMeta> probe_video(const std::filesystem::path& path);

}  // namespace ori
