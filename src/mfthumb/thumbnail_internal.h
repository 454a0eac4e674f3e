#pragma once
// The steps of the video cover, for the re-encode job and for tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mf/mf.h"
#include "src/common/result.h"

namespace ori {

// How the frame's YUV values map to RGB: the range of its levels and its matrix
// (MFVideoTransferMatrix value).
struct YuvColour {
    bool full_range = false;
    std::uint32_t matrix = mf::MFVideoTransferMatrix_BT601;
    friend bool operator==(const YuvColour&, const YuvColour&) = default;
};

// An NV12 frame taken from a sample, with the geometry in force when it was read. Its bytes are
// either its own (`bytes`) or those of the sample's buffer, which it keeps locked while it lives.
struct KeptFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t rotation = 0;  // MF_MT_VIDEO_ROTATION of the stream: the picture is shown turned clockwise
    YuvColour colour;
    std::shared_ptr<const void> held;  // unlocks the buffer when the last copy of the frame goes
    const std::uint8_t* held_data = nullptr;
    std::size_t held_size = 0;

    const std::uint8_t* data() const { return held_data ? held_data : bytes.data(); }
    std::size_t size() const { return held_data ? held_size : bytes.size(); }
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
struct FrameGeometry {
    std::uint32_t width = 0, height = 0, stride = 0, rotation = 0;
    YuvColour colour;
};
// The colour of frames of this type: the range and matrix it names; where it names none,
// limited range, and BT.709 for pictures taller than 576 lines, BT.601 for smaller ones (as
// players take untagged video).
YuvColour frame_yuv_colour(const mf::Attributes& type, std::uint32_t height);
// Size, stride, rotation and colour of the reader's NV12 frames.
Result<FrameGeometry> read_frame_geometry(mf::SourceReader& reader);

// The frames of every candidate time from one reader, in one pass over the first 600 samples.
// Each candidate keeps the first whole frame, then the first sample at or after its time
// replaces it and ends its search; the pass reads only as far as the candidate asked for needs.
class CandidateScan {
public:
    CandidateScan(std::shared_ptr<mf::SourceReader> reader, FrameGeometry geometry,
                  const std::vector<std::int64_t>& targets);
    // The frame of candidate `index`, or why there is none.
    Result<std::shared_ptr<const KeptFrame>> frame_for(std::size_t index);

private:
    struct Candidate {
        std::int64_t target;
        std::shared_ptr<const KeptFrame> kept;
        bool settled;
        std::optional<std::string> failure;
    };
    void read_one();
    void take(const std::shared_ptr<mf::Sample>& sample, std::int64_t stamp);
    // Ends the search of every candidate still searching, with `failure` when there is one.
    void settle_all(const std::optional<std::string>& failure);

    std::shared_ptr<mf::SourceReader> reader_;
    FrameGeometry geometry_;
    std::vector<Candidate> candidates_;
    std::uint32_t reads_ = 0;
};
bool is_black_frame(const KeptFrame& frame);
// Nearest-sample shrink to at most 480 pixels wide and to RGB by the frame's own colour.
RgbImage frame_to_rgb(const KeptFrame& frame);
// The picture turned clockwise by `rotation` (90, 180 or 270 degrees; anything else leaves it).
RgbImage turn_clockwise(const RgbImage& image, std::uint32_t rotation);
Status write_jpeg_file(const RgbImage& image, const std::filesystem::path& output);
Status write_thumbnail_jpeg(const std::filesystem::path& video, const std::filesystem::path& output);

}  // namespace ori
