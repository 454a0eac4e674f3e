#pragma once
// The steps of the video cover, for the re-encode job and for tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mf/mf.h"
#include "src/common/result.h"

namespace ori {

// An NV12 frame copied out of a sample, with the geometry in force when it was read.
struct KeptFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t rotation = 0;  // MF_MT_VIDEO_ROTATION of the stream: the picture is shown turned clockwise
};

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B per pixel, rows top to bottom
};

inline constexpr std::uint32_t kMaxThumbnailReads = 600;

// Candidate times in 100-ns units, in the order they are tried.
std::vector<std::int64_t> candidate_times(std::optional<std::uint64_t> duration);
// Row distance: the stride attribute (signed) but never below the width; without one the width
// rounded up to a multiple of 16.
std::uint32_t frame_stride(std::optional<std::uint32_t> stride_attribute, std::uint32_t width);
// Reads up to 600 samples from a fresh reader and keeps the frame for time `target`.
Result<KeptFrame> read_candidate_frame(const std::filesystem::path& video, std::int64_t target);
bool is_black_frame(const KeptFrame& frame);
// Nearest-sample shrink to at most 480 pixels wide and full-range BT.601 to RGB.
RgbImage frame_to_rgb(const KeptFrame& frame);
// The picture turned clockwise by `rotation` (90, 180 or 270 degrees; anything else leaves it).
RgbImage turn_clockwise(const RgbImage& image, std::uint32_t rotation);
Status write_jpeg_file(const RgbImage& image, const std::filesystem::path& output);
Status write_thumbnail_jpeg(const std::filesystem::path& video, const std::filesystem::path& output);

}  // namespace ori
