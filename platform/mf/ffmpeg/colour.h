#pragma once
// The colour of a picture as FFmpeg describes it, and its form as media type attributes.
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/mf/mf.h"

namespace ori::mf::ffmpeg {

struct Colour {
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    friend bool operator==(const Colour&, const Colour&) = default;
};

// The colour of a decoded frame; what the frame leaves unsaid comes from `fallback` (the
// stream's), and a full-range pixel format ("yuvj") says full range.
Colour frame_colour(const AVFrame& frame, const Colour& fallback);

// The "yuvj" pixel formats: full range whatever the tags say.
bool is_full_range_format(int format);

// Whether an 8-bit BT.709 screen shows the picture wrongly without a conversion: a high dynamic
// range transfer (PQ, HLG) or BT.2020 primaries.
bool needs_sdr_conversion(const Colour& colour);

// The picture an SDR conversion makes: BT.709 primaries, transfer and matrix, limited range.
Colour bt709_sdr();

// Sets MF_MT_VIDEO_NOMINAL_RANGE, MF_MT_YUV_MATRIX, MF_MT_VIDEO_PRIMARIES and
// MF_MT_TRANSFER_FUNCTION for what is known; removes the others.
void set_colour_attributes(Attributes& type, const Colour& colour);
Colour colour_from_attributes(const Attributes& type);

// The coefficient table swscale uses for `matrix` (BT.601 when it is not known).
const int* sws_coefficients(AVColorSpace matrix);

}  // namespace ori::mf::ffmpeg
