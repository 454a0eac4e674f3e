#pragma once
// What a video file is: frame size, frame rate, duration, and the risk note.
#include <cstdint>
#include <optional>
#include <string>

namespace ori {

struct VideoMeta {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fpsNum = 0;
    std::uint32_t fpsDen = 0;
    std::uint64_t durationMs = 0;
    std::optional<std::string> kfRisk;
    bool operator==(const VideoMeta&) const = default;
};

// Compact JSON, keys in field order; kfRisk left out when absent.
std::string serialize_video_meta(const VideoMeta& meta);

}  // namespace ori
