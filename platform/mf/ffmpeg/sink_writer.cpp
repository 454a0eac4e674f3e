// Sink writer on libavcodec's libx264 and libavformat's MP4 muxer, taking NV12 samples.
// Writing is asynchronous like the platform's: write_sample hands the picture to an encoding
// thread that scales it, encodes it and muxes the packets, so that reading and decoding the next
// frames overlap with the scaling and encoding of the earlier ones. A failure on that thread is
// answered by the next call.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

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
#include "platform/mf/ffmpeg/colour.h"
#include "platform/mf/ffmpeg/ffmpeg_backend.h"
#include "platform/mf/ffmpeg/frame_sample.h"

namespace ori::mf::ffmpeg {

namespace {

constexpr AVRational kHundredNs{1, kHundredNsPerSecond};
// Time stamps are kept as the samples have them (variable frame rates included) on a clock of at
// least this many ticks per second, fine enough that frames of the output's own rate fall on whole
// ticks.
constexpr int kMinimumTicksPerSecond = 90'000;
// Keyframes are forced at every multiple of this much output time (the first frame at or after
// it), so that no stretch of a looped video lies far from one, whatever its frame rate; there is
// no keyframe interval in frames and none at scene cuts.
constexpr std::int64_t kKeyframeSpacing = 2 * kHundredNsPerSecond;
// Pictures waiting for the encoding thread.
constexpr std::size_t kQueuedPictures = 4;
constexpr int kScalingThreads = 4;

// A clock on which one frame of `rate` lasts a whole number of ticks, where that stays within reach.
AVRational stream_time_base(AVRational rate) {
    const std::int64_t g = std::gcd(static_cast<std::int64_t>(rate.num), static_cast<std::int64_t>(rate.den));
    const std::int64_t per_second = rate.num / std::max<std::int64_t>(g, 1);
    const std::int64_t ticks = std::lcm(std::int64_t{kMinimumTicksPerSecond}, per_second);
    if (per_second <= 0 || ticks > 1'000'000'000) return AVRational{1, kMinimumTicksPerSecond};
    return AVRational{1, static_cast<int>(ticks)};
}

// One picture on its way to the encoder: the decoded picture as the reader left it, or a copy of
// a sample's NV12 bytes at the input size.
struct Picture {
    AVFrame* frame = nullptr;
    Colour colour;
    std::int64_t pts = 0;
    std::int64_t duration = 0;  // in encoder ticks, 0 when not known
    bool keyframe = false;
    bool end = false;  // no picture: the stream ends
};

class FfmpegSinkWriter final : public SinkWriter {
public:
    ~FfmpegSinkWriter() override {
        stop_worker();
        for (Picture& p : queue_) av_frame_free(&p.frame);
        av_frame_free(&scaled_);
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
        // The output shows the input's colour and says so in the stream.
        colour_ = colour_from_attributes(type);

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
        encoder_->time_base = stream_time_base(rate_);
        encoder_->color_range = colour_.range;
        encoder_->colorspace = colour_.matrix;
        encoder_->color_primaries = colour_.primaries;
        encoder_->color_trc = colour_.transfer;
        if (bitrate_ > 0) encoder_->bit_rate = bitrate_;
        // Keyframes come only where write_sample forces them, by output time.
        encoder_->gop_size = 1 << 30;  // x264's "infinite"
        av_opt_set_int(encoder_->priv_data, "sc_threshold", 0, 0);
        av_opt_set(encoder_->priv_data, "forced-idr", "1", 0);
        encoder_->thread_count = 0;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(encoder_, codec, nullptr);
        if (r < 0) {
            avcodec_free_context(&encoder_);
            return fail_av(MF_E_INVALIDMEDIATYPE, r, "the H.264 encoder refused this input and output pair");
        }
        av_frame_free(&scaled_);
        scaled_ = av_frame_alloc();
        if (!scaled_) return win32::E_OUTOFMEMORY;
        scaled_->width = static_cast<int>(out_width_);
        scaled_->height = static_cast<int>(out_height_);
        scaled_->format = AV_PIX_FMT_NV12;
        if (r = av_frame_get_buffer(scaled_, 0); r < 0) return fail_av(win32::E_OUTOFMEMORY, r, "cannot hold a frame");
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
        try {
            worker_ = std::thread([this] { encode_pictures(); });
        } catch (const std::system_error&) {
            return fail_with(win32::E_OUTOFMEMORY, "cannot start the encoding thread");
        }
        return win32::S_OK;
    }

    Hresult write_sample(Dword index, Sample& sample) override {
        clear_error_info();
        if (index != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (!began_ || finalized_) return fail_with(MF_E_INVALIDREQUEST, "the writer is not writing");
        if (Hresult hr = worker_failure(); win32::failed(hr)) return hr;
        std::int64_t time = 0;
        if (win32::failed(sample.get_sample_time(&time)))
            return fail_with(win32::E_INVALIDARG, "the sample has no time stamp");

        Picture picture;
        if (Hresult hr = take_picture(sample, &picture); win32::failed(hr)) return hr;
        // The clock is fine enough that only times closer than one of its ticks collide; the guard
        // keeps those strictly rising.
        std::int64_t pts = av_rescale_q(time, kHundredNs, encoder_->time_base);
        if (have_pts_ && pts <= last_pts_) pts = last_pts_ + 1;
        last_pts_ = pts;
        have_pts_ = true;
        picture.pts = pts;
        if (!have_keyframe_ || pts >= next_keyframe_pts_) {
            picture.keyframe = true;
            have_keyframe_ = true;
            const std::int64_t spacing = av_rescale_q(kKeyframeSpacing, kHundredNs, encoder_->time_base);
            if (next_keyframe_pts_ <= pts)
                next_keyframe_pts_ += (pts - next_keyframe_pts_) / spacing * spacing + spacing;
        }
        std::int64_t duration = 0;
        if (win32::succeeded(sample.get_sample_duration(&duration)) && duration > 0)
            picture.duration = av_rescale_q(duration, kHundredNs, encoder_->time_base);
        return queue_picture(picture);
    }

    Hresult finalize() override {
        clear_error_info();
        if (!began_ || finalized_) return fail_with(MF_E_INVALIDREQUEST, "the writer is not writing");
        finalized_ = true;
        Picture end;
        end.end = true;
        queue_picture(end);
        stop_worker(false);
        if (Hresult hr = worker_failure(); win32::failed(hr)) return hr;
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
    // The sample's picture for the encoding thread: the decoded picture itself when the sample
    // still holds one (no NV12 copy at the input size is ever made), else a copy of its bytes.
    Hresult take_picture(Sample& sample, Picture* picture) {
        if (auto* decoded = dynamic_cast<FrameSample*>(&sample)) {
            std::unique_lock<std::mutex> lock;
            if (const AVFrame* frame = decoded->picture(&lock)) {
                picture->frame = av_frame_alloc();
                if (!picture->frame || av_frame_ref(picture->frame, frame) < 0) {
                    av_frame_free(&picture->frame);
                    return win32::E_OUTOFMEMORY;
                }
                picture->colour = decoded->colour();
                return win32::S_OK;
            }
        }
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
        AVFrame* copy = av_frame_alloc();
        if (!copy) return win32::E_OUTOFMEMORY;
        copy->width = static_cast<int>(in_width_);
        copy->height = static_cast<int>(in_height_);
        copy->format = AV_PIX_FMT_NV12;
        if (int r = av_frame_get_buffer(copy, 0); r < 0) {
            av_frame_free(&copy);
            return fail_av(win32::E_OUTOFMEMORY, r, "cannot hold the frame");
        }
        const std::uint8_t* src[4] = {data, data + static_cast<std::size_t>(in_stride_) * in_height_, nullptr, nullptr};
        const int src_strides[4] = {static_cast<int>(in_stride_), static_cast<int>(in_stride_), 0, 0};
        av_image_copy(copy->data, copy->linesize, src, src_strides, AV_PIX_FMT_NV12, copy->width, copy->height);
        picture->frame = copy;
        picture->colour = colour_;  // NV12 samples are in the input type's colour
        return win32::S_OK;
    }

    Hresult queue_picture(Picture& picture) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < kQueuedPictures || failed_ || stopping_; });
        if (failed_ || stopping_) {
            av_frame_free(&picture.frame);
            lock.unlock();
            return worker_failure();
        }
        queue_.push_back(picture);
        picture.frame = nullptr;
        ready_.notify_one();
        return win32::S_OK;
    }

    // The encoding thread: scale, encode and mux each picture in turn until the end or a failure.
    void encode_pictures() {
        for (;;) {
            Picture picture;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (stopping_) return;
                picture = queue_.front();
                queue_.pop_front();
                space_.notify_one();
            }
            if (picture.end) return;
            const Hresult hr = encode(picture);
            av_frame_free(&picture.frame);
            if (win32::failed(hr)) {
                std::shared_ptr<ErrorInfo> info;
                get_error_info(0, &info);
                std::lock_guard lock(mutex_);
                failed_ = true;
                failure_ = hr;
                failure_text_ = info ? info->description() : std::string();
                space_.notify_all();
                return;
            }
        }
    }

    Hresult encode(const Picture& picture) {
        int r = av_frame_make_writable(scaled_);
        if (r < 0) return fail_av(win32::E_OUTOFMEMORY, r, "cannot hold the frame");
        if (!scaler_.scale_frame(*picture.frame, picture.colour, scaled_, colour_))
            return fail_with(MF_E_INVALIDMEDIATYPE, "cannot scale the input to the output size");
        scaled_->pts = picture.pts;
        scaled_->pict_type = picture.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        scaled_->color_range = colour_.range;
        scaled_->colorspace = colour_.matrix;
        scaled_->color_primaries = colour_.primaries;
        scaled_->color_trc = colour_.transfer;
        if (picture.duration > 0) durations_[picture.pts] = picture.duration;
        r = avcodec_send_frame(encoder_, scaled_);
        if (r < 0) return fail_av(win32::E_FAIL, r, "the encoder refused the frame");
        return drain();
    }

    // The worker's failure, left as this thread's error information.
    Hresult worker_failure() {
        std::lock_guard lock(mutex_);
        if (!failed_) return win32::S_OK;
        return fail_with(failure_, failure_text_);
    }

    // Ends the encoding thread: at once (`discard`), or after the pictures still queued.
    void stop_worker(bool discard = true) {
        if (!worker_.joinable()) return;
        if (discard) {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ready_.notify_all();
            space_.notify_all();
        }
        worker_.join();
    }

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
    AVPacket* packet_ = nullptr;
    AVFrame* scaled_ = nullptr;  // the encoder's input, used again for every picture
    // Scaling runs on the thread that feeds the encoder, so its rows are shared out: on an idle
    // machine it would otherwise hold up the encoder's own threads.
    PictureScaler scaler_{SWS_BICUBIC, kScalingThreads};
    std::uint32_t out_width_ = 0, out_height_ = 0, in_width_ = 0, in_height_ = 0, in_stride_ = 0;
    AVRational rate_{0, 1};
    std::int64_t bitrate_ = 0;
    Colour colour_;

    std::int64_t last_pts_ = 0;
    std::int64_t next_keyframe_pts_ = 0;
    bool have_keyframe_ = false;
    std::uint32_t rotation_ = 0;
    std::map<std::int64_t, std::int64_t> durations_;  // pts -> duration of frames inside the encoder
    std::uint64_t packets_written_ = 0;
    bool have_pts_ = false;
    bool began_ = false;
    bool finalized_ = false;

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Picture> queue_;
    bool stopping_ = false;
    bool failed_ = false;
    Hresult failure_ = win32::S_OK;
    std::string failure_text_;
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
