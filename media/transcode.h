#pragma once
// The re-encode job: one gallery video to H.264 MP4 at a chosen size and frame rate.
#include <atomic>
#include <cstdint>
#include <string>

#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

extern std::atomic<bool> transcode_running;
extern std::atomic<bool> transcode_cancel;

Result<std::string> get_backup_dir(App app);
Status optimize_start(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                      std::uint32_t fps_num, std::uint32_t fps_den);

}  // namespace ori
