#pragma once
// Shared helpers of the FFmpeg implementation: error mapping and the NV12 layout it delivers.
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/mf/backend.h"

namespace ori::mf::ffmpeg {

inline constexpr Hresult MF_E_NO_MORE_TYPES = static_cast<Hresult>(0xC00D36B9u);

inline std::string av_error_string(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// A failure caused by FFmpeg error `error`: file-system errors keep their Win32 meaning,
// everything else becomes `fallback`; FFmpeg's text is left as the error information.
Hresult fail_av(Hresult fallback, int error, const std::string& what);

// NV12 rows are this far apart for a frame `width` wide.
inline std::uint32_t nv12_stride(std::uint32_t width) { return (width + 1u) & ~1u; }
// Bytes of an NV12 frame: the luma rows, then one chroma row for every two luma rows.
inline std::uint64_t nv12_size(std::uint32_t stride, std::uint32_t height) {
    return static_cast<std::uint64_t>(stride) * (static_cast<std::uint64_t>(height) + (height + 1u) / 2u);
}

// 100-nanosecond units.
inline constexpr int kHundredNsPerSecond = 10'000'000;

}  // namespace ori::mf::ffmpeg
