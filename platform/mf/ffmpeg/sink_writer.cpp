// Sink writer on libavcodec's libx264 and libavformat's MP4 muxer, taking NV12 samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/mf/ffmpeg/av_common.h"
#include "platform/mf/ffmpeg/ffmpeg_backend.h"

namespace ori::mf::ffmpeg {

namespace {

constexpr AVRational kHundredNs{1, kHundredNsPerSecond};
// Time stamps are kept as the source has them (variable frame rates included) on this clock,
// not rounded to a grid of the frame rate.
constexpr AVRational kStreamTimeBase{1, 90'000};
// Keyframes follow each other by this much output time at most, so that no stretch of a looped
// video lies far from one, whatever its frame rate.
constexpr std::int64_t kKeyframeSpacing = 2 * kHundredNsPerSecond;

class FfmpegSinkWriter final : public SinkWriter {
public:
    ~FfmpegSinkWriter() override {
        sws_freeContext(sws_);
        av_packet_free(&packet_);
        avcodec_free_context(&encoder_);
        if (output_) {
            if (output_->pb) avio_closep(&output_->pb);
            avformat_free_context(output_);
        }
    }

    Hresult open(const std::string& path) {
        std::string ext = std::filesystem::path(path).extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        const char* container = ext == ".mp4" || ext == ".m4v" ? "mp4" : ext == ".mov" ? "mov" : nullptr;
        if (!container) return fail_with(MF_E_UNSUPPORTED_BYTESTREAM_TYPE, "no container for this file name ending");
        int r = avformat_alloc_output_context2(&output_, nullptr, container, path.c_str());
        if (r < 0 || !output_) return fail_av(MF_E_UNSUPPORTED_BYTESTREAM_TYPE, r, "cannot set up the container");
        r = avio_open(&output_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) return fail_av(win32::E_FAIL, r, "cannot create the output file");
        packet_ = av_packet_alloc();
        if (!packet_) return win32::E_OUTOFMEMORY;
        return win32::S_OK;
    }

    Hresult add_stream(const MediaType& type, Dword* index) override {
        clear_error_info();
        if (!index) return E_POINTER;
        if (stream_) return fail_with(MF_E_INVALIDREQUEST, "this writer carries one stream");
        Guid major, subtype;
        if (win32::failed(type.get_guid(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
            win32::failed(type.get_guid(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_H264)
            return fail_with(MF_E_INVALIDMEDIATYPE, "only H.264 video output is offered");
        std::uint64_t size = 0, rate = 0;
        if (win32::failed(type.get_uint64(MF_MT_FRAME_SIZE, &size)) || high_half(size) == 0 || low_half(size) == 0)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the output type has no frame size");
        if (win32::failed(type.get_uint64(MF_MT_FRAME_RATE, &rate)) || high_half(rate) == 0 || low_half(rate) == 0)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the output type has no frame rate");
        if (high_half(size) > 16384 || low_half(size) > 16384 || high_half(rate) > INT32_MAX ||
            low_half(rate) > INT32_MAX)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the output type is out of range");
        out_width_ = high_half(size);
        out_height_ = low_half(size);
        rate_ = AVRational{static_cast<int>(high_half(rate)), static_cast<int>(low_half(rate))};
        std::uint32_t bitrate = 0;
        if (win32::succeeded(type.get_uint32(MF_MT_AVG_BITRATE, &bitrate))) bitrate_ = bitrate;
        std::uint32_t rotation = 0;
        if (win32::succeeded(type.get_uint32(MF_MT_VIDEO_ROTATION, &rotation))) {
            if (rotation % 90 != 0 || rotation >= 360)
                return fail_with(MF_E_INVALIDMEDIATYPE, "the rotation is not a quarter turn");
            rotation_ = rotation;
        }
        stream_ = avformat_new_stream(output_, nullptr);
        if (!stream_) return win32::E_OUTOFMEMORY;
        *index = 0;
        return win32::S_OK;
    }

    Hresult set_input_media_type(Dword index, const MediaType& type, const Attributes*) override {
        clear_error_info();
        if (!stream_ || index != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (began_) return fail_with(MF_E_INVALIDREQUEST, "writing has begun");
        Guid major, subtype;
        if (win32::failed(type.get_guid(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
            win32::failed(type.get_guid(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the H.264 encoder takes NV12 input only");
        std::uint64_t size = 0;
        if (win32::failed(type.get_uint64(MF_MT_FRAME_SIZE, &size)) || high_half(size) == 0 || low_half(size) == 0 ||
            av_image_check_size(high_half(size), low_half(size), 0, nullptr) < 0)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the input type has no usable frame size");
        in_width_ = high_half(size);
        in_height_ = low_half(size);
        std::uint32_t stride = 0;
        in_stride_ = nv12_stride(in_width_);
        if (win32::succeeded(type.get_uint32(MF_MT_DEFAULT_STRIDE, &stride)) &&
            static_cast<std::int32_t>(stride) >= static_cast<std::int32_t>(in_stride_))
            in_stride_ = stride;

        // 4:2:0 H.264 needs whole chroma samples; refused here rather than inside the encoder.
        if ((out_width_ & 1) || (out_height_ & 1))
            return fail_with(MF_E_INVALIDMEDIATYPE, "the H.264 encoder needs an even frame width and height");
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return fail_with(MF_E_TOPO_CODEC_NOT_FOUND, "the H.264 encoder is not available");
        avcodec_free_context(&encoder_);
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_) return win32::E_OUTOFMEMORY;
        encoder_->width = static_cast<int>(out_width_);
        encoder_->height = static_cast<int>(out_height_);
        encoder_->pix_fmt = AV_PIX_FMT_NV12;
        encoder_->framerate = rate_;
        encoder_->time_base = kStreamTimeBase;
        if (bitrate_ > 0) encoder_->bit_rate = bitrate_;
        // Keyframes are forced by output time (write_sample); this bound in frames only adds
        // some where frames come faster than the frame rate says.
        const double fps = av_q2d(rate_);
        encoder_->gop_size = static_cast<int>(std::clamp(std::ceil(fps * 2.0), 1.0, 600.0));
        encoder_->thread_count = 0;
        av_opt_set(encoder_->priv_data, "forced-idr", "1", 0);
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(encoder_, codec, nullptr);
        if (r < 0) {
            avcodec_free_context(&encoder_);
            return fail_av(MF_E_INVALIDMEDIATYPE, r, "the H.264 encoder refused this input and output pair");
        }
        sws_freeContext(sws_);
        sws_ = nullptr;
        if (in_width_ != out_width_ || in_height_ != out_height_) {
            sws_ = sws_getContext(static_cast<int>(in_width_), static_cast<int>(in_height_), AV_PIX_FMT_NV12,
                                  static_cast<int>(out_width_), static_cast<int>(out_height_), AV_PIX_FMT_NV12,
                                  SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (!sws_) {
                avcodec_free_context(&encoder_);
                return fail_with(MF_E_INVALIDMEDIATYPE, "cannot scale the input to the output size");
            }
        }
        return win32::S_OK;
    }

    Hresult begin_writing() override {
        clear_error_info();
        if (!encoder_ || began_) return fail_with(MF_E_INVALIDREQUEST, "the stream types are not set");
        int r = avcodec_parameters_from_context(stream_->codecpar, encoder_);
        if (r < 0) return fail_av(win32::E_FAIL, r, "cannot describe the stream");
        stream_->time_base = encoder_->time_base;
        stream_->avg_frame_rate = rate_;
        if (rotation_ != 0) {
            // Both count clockwise here: av_display_rotation_set takes a clockwise angle.
            std::int32_t matrix[9];
            av_display_rotation_set(matrix, static_cast<double>(rotation_));
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
            AVPacketSideData* sd =
                av_packet_side_data_new(&stream_->codecpar->coded_side_data, &stream_->codecpar->nb_coded_side_data,
                                        AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
            std::uint8_t* data = sd ? sd->data : nullptr;
#else
            std::uint8_t* data = av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
#endif
            if (!data) return win32::E_OUTOFMEMORY;
            std::memcpy(data, matrix, sizeof matrix);
        }
        r = avformat_write_header(output_, nullptr);  // may change the stream's time base
        if (r < 0) return fail_av(win32::E_FAIL, r, "cannot write the file header");
        began_ = true;
        return win32::S_OK;
    }

    Hresult write_sample(Dword index, Sample& sample) override {
        clear_error_info();
        if (index != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (!began_ || finalized_) return fail_with(MF_E_INVALIDREQUEST, "the writer is not writing");
        std::int64_t time = 0;
        if (win32::failed(sample.get_sample_time(&time)))
            return fail_with(win32::E_INVALIDARG, "the sample has no time stamp");
        std::shared_ptr<MediaBuffer> buffer;
        if (Hresult hr = sample.convert_to_contiguous_buffer(&buffer); win32::failed(hr)) return hr;
        std::uint8_t* data = nullptr;
        Dword max = 0, current = 0;
        if (Hresult hr = buffer->lock(&data, &max, &current); win32::failed(hr)) return hr;
        struct Unlock {
            MediaBuffer* b;
            ~Unlock() { b->unlock(); }
        } unlock{buffer.get()};
        if (!data || current < nv12_size(in_stride_, in_height_))
            return fail_with(MF_E_BUFFERTOOSMALL, "the sample is smaller than one NV12 frame");

        AVFrame* frame = av_frame_alloc();
        if (!frame) return win32::E_OUTOFMEMORY;
        struct FreeFrame {
            AVFrame** f;
            ~FreeFrame() { av_frame_free(f); }
        } free_frame{&frame};
        frame->width = static_cast<int>(out_width_);
        frame->height = static_cast<int>(out_height_);
        frame->format = AV_PIX_FMT_NV12;
        int r = av_frame_get_buffer(frame, 0);
        if (r < 0) return fail_av(win32::E_OUTOFMEMORY, r, "cannot hold the frame");
        const std::uint8_t* src[4] = {data, data + static_cast<std::size_t>(in_stride_) * in_height_, nullptr, nullptr};
        const int src_strides[4] = {static_cast<int>(in_stride_), static_cast<int>(in_stride_), 0, 0};
        if (sws_)
            sws_scale(sws_, src, src_strides, 0, static_cast<int>(in_height_), frame->data, frame->linesize);
        else
            av_image_copy(frame->data, frame->linesize, src, src_strides, AV_PIX_FMT_NV12, static_cast<int>(out_width_),
                          static_cast<int>(out_height_));
        // The clock is fine enough that only times closer than one of its ticks collide; the guard
        // keeps those strictly rising.
        std::int64_t pts = av_rescale_q(time, kHundredNs, encoder_->time_base);
        if (have_pts_ && pts <= last_pts_) pts = last_pts_ + 1;
        last_pts_ = pts;
        have_pts_ = true;
        frame->pts = pts;
        if (!have_keyframe_ || pts - last_keyframe_pts_ >= keyframe_spacing()) {
            frame->pict_type = AV_PICTURE_TYPE_I;
            last_keyframe_pts_ = pts;
            have_keyframe_ = true;
        }
        std::int64_t duration = 0;
        if (win32::succeeded(sample.get_sample_duration(&duration)) && duration > 0)
            durations_[pts] = av_rescale_q(duration, kHundredNs, encoder_->time_base);
        r = avcodec_send_frame(encoder_, frame);
        if (r < 0) return fail_av(win32::E_FAIL, r, "the encoder refused the frame");
        return drain();
    }

    Hresult finalize() override {
        clear_error_info();
        if (!began_ || finalized_) return fail_with(MF_E_INVALIDREQUEST, "the writer is not writing");
        finalized_ = true;
        int r = avcodec_send_frame(encoder_, nullptr);  // many packets only come out now
        if (r < 0 && r != AVERROR_EOF) return fail_av(win32::E_FAIL, r, "cannot flush the encoder");
        if (Hresult hr = drain(); win32::failed(hr)) return hr;
        // A file without a single frame is no video: refused, as the MPEG-4 sink does.
        if (packets_written_ == 0) return fail_with(MF_E_SINK_NO_SAMPLES_PROCESSED, {});
        r = av_write_trailer(output_);
        if (r < 0) return fail_av(win32::E_FAIL, r, "cannot finish the file");
        r = avio_closep(&output_->pb);
        if (r < 0) return fail_av(win32::E_FAIL, r, "cannot close the file");
        return win32::S_OK;
    }

private:
    Hresult drain() {
        for (;;) {
            int r = avcodec_receive_packet(encoder_, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return win32::S_OK;
            if (r < 0) return fail_av(win32::E_FAIL, r, "the encoder failed");
            // The encoder does not carry frame durations through; the last one sets where the track ends.
            if (auto it = durations_.find(packet_->pts); it != durations_.end()) {
                if (packet_->duration <= 0) packet_->duration = it->second;
                durations_.erase(it);
            }
            av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            r = av_interleaved_write_frame(output_, packet_);
            av_packet_unref(packet_);
            if (r < 0) return fail_av(win32::E_FAIL, r, "cannot write to the file");
            ++packets_written_;
        }
    }

    AVFormatContext* output_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::uint32_t out_width_ = 0, out_height_ = 0, in_width_ = 0, in_height_ = 0, in_stride_ = 0;
    AVRational rate_{0, 1};
    std::int64_t bitrate_ = 0;
    std::int64_t keyframe_spacing() const { return av_rescale_q(kKeyframeSpacing, kHundredNs, encoder_->time_base); }

    std::int64_t last_pts_ = 0;
    std::int64_t last_keyframe_pts_ = 0;
    bool have_keyframe_ = false;
    std::uint32_t rotation_ = 0;
    std::map<std::int64_t, std::int64_t> durations_;  // pts -> duration of frames inside the encoder
    std::uint64_t packets_written_ = 0;
    bool have_pts_ = false;
    bool began_ = false;
    bool finalized_ = false;
};

}  // namespace

Hresult open_sink_writer(const std::string& path, std::shared_ptr<SinkWriter>* writer) {
    auto w = std::make_shared<FfmpegSinkWriter>();
    Hresult hr = w->open(path);
    if (win32::failed(hr)) return hr;
    *writer = std::move(w);
    return win32::S_OK;
}

}  // namespace ori::mf::ffmpeg
