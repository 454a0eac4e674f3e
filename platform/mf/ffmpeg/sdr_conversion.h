#pragma once
// Pictures that an 8-bit BT.709 screen cannot show as they are (PQ or HLG high dynamic range,
// BT.2020 primaries) made into BT.709 SDR: to linear light, onto BT.709 primaries, highlights
// above the SDR white rolled off towards the content's peak, back to BT.709. FFmpeg's zscale
// (zimg) and tonemap filters do the work.
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/mf/ffmpeg/colour.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace ori::mf::ffmpeg {

// The brightest light the picture holds, in nits, from its content light level or mastering
// display metadata; `fallback` when it carries neither.
double content_peak_nits(const AVFrame& picture, double fallback);

// The filter chain for a picture of colour `from` whose highlights reach `peak_nits`.
std::string sdr_filter_chain(const Colour& from, double peak_nits);

class SdrConversion {
public:
    SdrConversion() = default;
    ~SdrConversion();
    SdrConversion(const SdrConversion&) = delete;
    SdrConversion& operator=(const SdrConversion&) = delete;

    // `out` receives the picture as 8-bit 4:2:0, BT.709 SDR, limited range, same size. `peak_nits` is
    // used when the chain is first set up (or set up again for a new size or format). Answers
    // 0 or an FFmpeg error.
    int convert(const AVFrame& picture, const Colour& colour, double peak_nits, AVFrame* out);

private:
    void reset();
    int set_up(const AVFrame& picture, const Colour& colour, double peak_nits);

    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    int width_ = 0, height_ = 0, format_ = -1;
    Colour colour_;
};

}  // namespace ori::mf::ffmpeg
