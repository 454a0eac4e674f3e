/*
 * Converts decoded FFmpeg pictures into NV12 and wraps each picture in a sample that converts only
 * on demand. PictureScaler keeps one swscale context behind its mutex and rebuilds it only when
 * size, format or colours change. It shortcuts pictures that are already NV12 of the right size
 * and range to a plain copy. FrameSample keeps the AVFrame until add_buffer or
 * convert_to_contiguous_buffer calls materialise. materialise scales into a padded memory buffer
 * through the shared scaler, frees the picture and adds the bytes to the inner sample, which holds
 * times and durations all along.
 */
#include "platform/mf/ffmpeg/frame_sample.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/mf/ffmpeg/av_common.h"

namespace ori::mf::ffmpeg {

PictureScaler::~PictureScaler() { sws_freeContext(sws_); }

namespace {
// Matrix, primaries and transfer are not compared, only which side of full range each is: NV12
// 1920x1080 limited BT.601 into 1920x1080 limited BT.709 is copied unchanged.
bool is_plain_copy(const AVFrame& picture, const Colour& from, int width, int height, const Colour& to) {
    return picture.format == AV_PIX_FMT_NV12 && picture.width == width && picture.height == height &&
           (from.range == AVCOL_RANGE_JPEG) == (to.range == AVCOL_RANGE_JPEG);
}
}  // namespace

bool PictureScaler::prepare(const AVFrame& picture, const Colour& from, int width, int height, const Colour& to) {
    // flags_ and threads_ are fixed per scaler, so the source size and format, the target size and
    // both colours decide whether the cached context still fits.
    if (sws_ && picture.width == src_w_ && picture.height == src_h_ && picture.format == src_format_ &&
        width == dst_w_ && height == dst_h_ && from == from_ && to == to_)
        return true;
    // The old context goes first; if building the new one fails, sws_ stays null and the next call
    // tries again.
    sws_freeContext(sws_);
    sws_ = nullptr;
    const bool from_full = from.range == AVCOL_RANGE_JPEG, to_full = to.range == AVCOL_RANGE_JPEG;
    // The scaler knows the picture's range only from us (a range signalled on the frame
    // alone, as VP9 does, is otherwise taken as limited), and it must know it before it
    // picks its way of converting: a conversion without scaling ignores a range told later.
    SwsContext* sws = sws_alloc_context();
    if (!sws) return false;
    av_opt_set_int(sws, "srcw", picture.width, 0);
    av_opt_set_int(sws, "srch", picture.height, 0);
    av_opt_set_int(sws, "src_format", picture.format, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(sws, "sws_flags", flags_, 0);
    av_opt_set_int(sws, "src_range", from_full ? 1 : 0, 0);
    av_opt_set_int(sws, "dst_range", to_full ? 1 : 0, 0);
    av_opt_set_int(sws, "threads", threads_, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return false;
    }
    // Contrast and saturation of 1 << 16 are 1.0 in swscale's 16.16 fixed point, brightness 0
    // leaves levels as they are.
    sws_setColorspaceDetails(sws, sws_coefficients(from.matrix), from_full ? 1 : 0, sws_coefficients(to.matrix),
                             to_full ? 1 : 0, 0, 1 << 16, 1 << 16);
    sws_ = sws;
    src_w_ = picture.width;
    src_h_ = picture.height;
    src_format_ = picture.format;
    dst_w_ = width;
    dst_h_ = height;
    from_ = from;
    to_ = to;
    return true;
}

bool PictureScaler::scale(const AVFrame& picture, const Colour& from, std::uint8_t* luma, std::uint8_t* chroma,
                          int stride, int width, int height, const Colour& to) {
    if (picture.width <= 0 || picture.height <= 0 || picture.format < 0) return false;
    std::uint8_t* planes[4] = {luma, chroma, nullptr, nullptr};
    // NV12's second plane interleaves both chroma channels at the luma's stride.
    int strides[4] = {stride, stride, 0, 0};
    // Nothing to change: a copy (swscale's own leaves NV12's chroma out).
    if (is_plain_copy(picture, from, width, height, to)) {
        // The copy touches no scaler state, so it runs without the mutex.
        av_image_copy(planes, strides, const_cast<const std::uint8_t**>(picture.data), picture.linesize,
                      AV_PIX_FMT_NV12, width, height);
        return true;
    }
    std::lock_guard lock(mutex_);
    if (!prepare(picture, from, width, height, to)) return false;
    // sws_scale answers the height of the slice it wrote; 0 or less is failure.
    return sws_scale(sws_, picture.data, picture.linesize, 0, picture.height, planes, strides) > 0;
}

bool PictureScaler::scale_frame(const AVFrame& picture, const Colour& from, AVFrame* out, const Colour& to) {
    if (picture.width <= 0 || picture.height <= 0 || picture.format < 0) return false;
    // Only reference-counted pictures scaled into a reference-counted NV12 frame, with more than
    // one thread and real work to do, take the threaded path; the rest go through scale on the
    // frame's planes.
    if (threads_ <= 1 || !picture.buf[0] || !out->buf[0] || out->format != AV_PIX_FMT_NV12 ||
        is_plain_copy(picture, from, out->width, out->height, to))
        return scale(picture, from, out->data[0], out->data[1], out->linesize[0], out->width, out->height, to);
    std::lock_guard lock(mutex_);
    if (!prepare(picture, from, out->width, out->height, to)) return false;
    return sws_scale_frame(sws_, out, &picture) >= 0;
}

FrameSample::FrameSample(AVFrame* picture, const Colour& colour, Nv12Layout layout,
                         std::shared_ptr<PictureScaler> scaler)
    : picture_(picture), colour_(colour), layout_(layout), scaler_(std::move(scaler)) {
    // The inner sample carries times and durations from the start, and the converted bytes once
    // materialise has run.
    mf_create_sample(&inner_);
}

FrameSample::~FrameSample() { av_frame_free(&picture_); }

// After materialise the result is null; the returned lock keeps materialise from freeing the
// picture while the caller reads it.
const AVFrame* FrameSample::picture(std::unique_lock<std::mutex>* lock) const {
    *lock = std::unique_lock(mutex_);
    return picture_;
}

Hresult FrameSample::materialise() {
    if (!picture_) return win32::S_OK;
    // A 1920x1080 layout with stride 1920 gives 1920 * (1080 + 540) = 3,110,400 bytes;
    // kBufferPadding more is allocated, but the length set stays at the NV12 size.
    const auto size = static_cast<Dword>(nv12_size(layout_.stride, layout_.height));
    std::shared_ptr<MediaBuffer> buffer;
    if (Hresult hr = mf_create_memory_buffer(size + kBufferPadding, &buffer); win32::failed(hr)) return hr;
    std::uint8_t* data = nullptr;
    buffer->lock(&data, nullptr, nullptr);
    // The chroma plane starts right after stride * height bytes of luma.
    const bool done = scaler_->scale(*picture_, colour_, data, data + std::size_t{layout_.stride} * layout_.height,
                                     static_cast<int>(layout_.stride), static_cast<int>(layout_.width),
                                     static_cast<int>(layout_.height), layout_.colour);
    buffer->unlock();
    if (!done) return fail_with(win32::E_FAIL, "the decoded picture cannot be converted to NV12");
    buffer->set_current_length(size);
    // The picture is freed only after a good conversion, so a failed one leaves it for a later
    // call.
    av_frame_free(&picture_);
    return inner_->add_buffer(std::move(buffer));
}

Hresult FrameSample::add_buffer(std::shared_ptr<MediaBuffer> buffer) {
    std::lock_guard lock(mutex_);
    // Converting first puts the picture's bytes ahead of the added buffer in the inner sample.
    if (Hresult hr = materialise(); win32::failed(hr)) return hr;
    return inner_->add_buffer(std::move(buffer));
}

Hresult FrameSample::convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>* buffer) {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Without materialising first, the contiguous buffer would hold no picture bytes.
    if (Hresult hr = materialise(); win32::failed(hr)) return hr;
    return inner_->convert_to_contiguous_buffer(buffer);
}

}  // namespace ori::mf::ffmpeg
