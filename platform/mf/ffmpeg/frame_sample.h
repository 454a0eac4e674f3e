#pragma once
// Samples of the FFmpeg source reader. A sample holds the decoded picture and turns it into NV12
// bytes only when someone asks for them: frames that are dropped cost no conversion, and the sink
// writer scales straight from the decoded picture.
#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/mf/ffmpeg/colour.h"
#include "platform/mf/mf.h"

struct SwsContext;

namespace ori::mf::ffmpeg {

// What the reader delivers: NV12 of this size, rows `stride` bytes apart, in this colour.
struct Nv12Layout {
    std::uint32_t width = 0, height = 0, stride = 0;
    Colour colour;
};

// Room after the last row for the vector stores of the converters.
inline constexpr std::uint32_t kBufferPadding = 64;

// Scales and converts pictures into NV12 of a given size and colour. Safe from several threads.
class PictureScaler {
public:
    // `flags`: the swscale filter (SWS_BILINEAR, SWS_BICUBIC); `threads`: how many threads share
    // the work of one picture scaled into a frame (scale_frame).
    explicit PictureScaler(int flags, int threads = 1) : flags_(flags), threads_(threads) {}
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // `picture` has colour `from`; the result goes to the NV12 planes at `luma` and `chroma`.
    // False when the picture cannot be converted.
    bool scale(const AVFrame& picture, const Colour& from, std::uint8_t* luma, std::uint8_t* chroma, int stride,
               int width, int height, const Colour& to);
    // The same into `out` (NV12, reference-counted, of the size wanted), the rows shared out
    // among the scaler's threads.
    bool scale_frame(const AVFrame& picture, const Colour& from, AVFrame* out, const Colour& to);

private:
    // The swscale context for this pair, made anew when the pair changed. With mutex_ held.
    bool prepare(const AVFrame& picture, const Colour& from, int width, int height, const Colour& to);

    std::mutex mutex_;
    int flags_;
    int threads_;
    SwsContext* sws_ = nullptr;
    int src_w_ = 0, src_h_ = 0, src_format_ = -1, dst_w_ = 0, dst_h_ = 0;
    Colour from_, to_;
};

class FrameSample final : public Sample {
public:
    // Takes over `picture` (whose pixels are in colour `colour`).
    FrameSample(AVFrame* picture, const Colour& colour, Nv12Layout layout, std::shared_ptr<PictureScaler> scaler);
    ~FrameSample() override;

    // The decoded picture while nobody has asked for the bytes yet (then it is all the sample
    // holds); null afterwards. The caller holds `*lock` for as long as it uses the picture.
    const AVFrame* picture(std::unique_lock<std::mutex>* lock) const;
    const Colour& colour() const { return colour_; }

    Hresult get_sample_time(std::int64_t* time) override { return inner_->get_sample_time(time); }
    Hresult set_sample_time(std::int64_t time) override { return inner_->set_sample_time(time); }
    Hresult get_sample_duration(std::int64_t* d) override { return inner_->get_sample_duration(d); }
    Hresult set_sample_duration(std::int64_t d) override { return inner_->set_sample_duration(d); }
    Hresult add_buffer(std::shared_ptr<MediaBuffer> buffer) override;
    Hresult convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>* buffer) override;

private:
    Hresult materialise();  // with mutex_ held

    mutable std::mutex mutex_;
    AVFrame* picture_;
    Colour colour_;
    Nv12Layout layout_;
    std::shared_ptr<PictureScaler> scaler_;
    std::shared_ptr<Sample> inner_;  // times, durations and the buffers once converted
};

}  // namespace ori::mf::ffmpeg
