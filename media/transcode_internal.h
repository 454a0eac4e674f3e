#pragma once
// The pieces of the re-encode job, for tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/mf/mf.h"
#include "src/common/app.h"
#include "src/common/result.h"
#include "src/mfthumb/video_meta.h"

namespace ori {

struct TranscodeSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_num = 0;
    std::uint32_t fps_den = 0;
    std::uint32_t bit_rate = 0;
    bool frame_rate_changed = false;
    bool operator==(const TranscodeSettings&) const = default;
};

struct TranscodeJob {
    App app;
    std::string source;  // exactly as the page sent it
    std::filesystem::path backup_dir;
    TranscodeSettings settings;
};

std::string serialize_transcode_progress(const std::string& path, std::uint32_t percent);
std::string serialize_transcode_done(const std::string& path, bool ok, bool cancelled,
                                     const std::optional<std::string>& error);

// Size, frame-rate and bit-rate checks of a job for a source described by `meta`.
Result<TranscodeSettings> plan_transcode(const VideoMeta& meta, std::uint32_t target_width,
                                         std::uint32_t target_height, std::uint32_t fps_num, std::uint32_t fps_den);
// Distance between output frames in 100-ns units; 0 keeps every frame.
std::int64_t frame_interval(const TranscodeSettings& settings);

// Chooses the source frames of a lower frame rate: one per interval of output time, each the
// frame nearest to its due time, so that the output has the chosen rate and is evenly spaced.
class FrameSelector {
public:
    explicit FrameSelector(std::int64_t interval);
    // Whether the frame at time `t` (100-ns units, in reading order) is written.
    bool keep(std::int64_t t);

private:
    std::int64_t interval_;
    std::int64_t next_due_ = 0;
    std::int64_t previous_ = 0;
    bool have_previous_ = false;
};

std::filesystem::path temp_output_path(const std::filesystem::path& source);
// The first free backup name for a file named `name` in `backup_dir`; never an existing one.
std::filesystem::path pick_backup_path(const std::filesystem::path& backup_dir, const std::string& name);

Result<std::shared_ptr<mf::MediaType>> build_h264_output_type(const TranscodeSettings& settings);
Status transcode_video(App app, const std::string& source, const std::filesystem::path& backup_dir,
                       const TranscodeSettings& settings);
void transcode_worker(TranscodeJob job);

// The renames of the file swap go through this; tests put a failing one in place.
using RenameFunction =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>;
void set_rename_function_for_testing(RenameFunction rename);

}  // namespace ori
