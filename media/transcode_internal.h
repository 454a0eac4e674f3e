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

// The output of a chosen frame rate: slot k lies at k / rate, and every slot shows the source
// frame nearest to its time. So a source frame fills the slots nearer to it than to its
// neighbours: none (it is dropped), one, or several (it is written again for each, where the
// source's frames lie further apart than the output's). The output's time stamps are the slots',
// every gap exactly one frame of the chosen rate. A frame followed by a hole of more than
// kMaxHeldSeconds in the source is written once and the slots of the hole are left out.
class OutputGrid {
public:
    struct Slots {
        std::int64_t first = 0;
        std::int64_t count = 0;
    };
    static constexpr std::int64_t kMaxHeldSeconds = 10;

    OutputGrid(std::uint32_t num, std::uint32_t den);
    // Time of slot k in 100-ns units, rounded to the nearest.
    std::int64_t slot_time(std::int64_t k) const;
    // The source frame at time `t` (presentation order) comes next: the slots of the frame before.
    Slots next_frame(std::int64_t t);
    // The source ends at `end_time` (its last frame's time plus duration; 0 when not known): the
    // slots of the last frame.
    Slots finish(std::int64_t end_time);

private:
    Slots fill_until(std::int64_t boundary, std::int64_t next_first);
    std::int64_t nearest_slot(std::int64_t t) const;

    std::int64_t num_, den_;
    std::int64_t max_held_;  // slots
    std::int64_t next_slot_ = 0;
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
