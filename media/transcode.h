#pragma once
// The re-encode job: one gallery video to H.264 MP4 at a chosen size and frame rate.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

extern std::atomic<bool> transcode_running;
extern std::atomic<bool> transcode_cancel;

Result<std::string> get_backup_dir(App app);
// Checks, probes and starts a job on the calling thread.
Status optimize_start(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                      std::uint32_t fps_num, std::uint32_t fps_den);
// The same for the event loop: the checks that need no probe run on the calling thread, the
// probe and the rest on the blocking pool; `answer` is called once, from whichever of them decides.
void optimize_start_async(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                          std::uint32_t fps_num, std::uint32_t fps_den, std::function<void(Status)> answer);

}  // namespace ori
