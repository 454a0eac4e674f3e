// Source reader on libavformat + libavcodec: the first video stream, decoded to NV12 in the
// stream's own colour (full range made limited, HDR and BT.2020 made BT.709 SDR).
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libswscale/swscale.h>
}

#include "platform/mf/ffmpeg/av_common.h"
#include "platform/mf/ffmpeg/colour.h"
#include "platform/mf/ffmpeg/ffmpeg_backend.h"
#include "platform/mf/ffmpeg/frame_sample.h"
#include "platform/mf/ffmpeg/sdr_conversion.h"

namespace ori::mf::ffmpeg {

namespace {

// Maps the codec to the compressed subtype reported by get_native_media_type. The five codecs
// listed get their standard subtypes. Any other codec gets a fourcc-style GUID built from a fixed
// upper 16 bits and the low 16 bits of the codec id, so two ids below 65536 never share a subtype.
Guid subtype_of(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264: return MFVideoFormat_H264;
        case AV_CODEC_ID_HEVC: return MFVideoFormat_HEVC;
        case AV_CODEC_ID_VP9: return MFVideoFormat_VP90;
        case AV_CODEC_ID_AV1: return MFVideoFormat_AV1;
        case AV_CODEC_ID_MPEG4: return MFVideoFormat_MP4V;
        default: return guid_from_fourcc(0x4F520000u | static_cast<std::uint32_t>(id & 0xFFFF));
    }
}

// Reads a file through this call order. open finds the stream. set_current_media_type with NV12
// opens the decoder and fixes the output layout and colour. read_sample then pulls packets,
// decodes them and wraps each frame in a FrameSample. Until the NV12 type is set, only the native
// (compressed) type can be queried and reading is refused.
class FfmpegSourceReader final : public SourceReader {
public:
    // Frees in reverse order of use: frame and packet first, then the decoder, then the demuxer.
    // These libav free calls accept pointers that are already null, so a reader whose open or
    // decoder setup failed part way is also torn down here.
    ~FfmpegSourceReader() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
    }

    // On failure avformat_open_input frees the context and leaves format_ null, which the
    // destructor tolerates. A file with no usable video stream still opens with S_OK. video_ stays
    // -1, and every later stream call then fails in check_stream with MF_E_INVALIDSTREAMNUMBER.
    Hresult open(const std::string& path, bool low_latency) {
        low_latency_ = low_latency;
        int r = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (r < 0) return fail_av(MF_E_UNSUPPORTED_BYTESTREAM_TYPE, r, "cannot open the source");
        r = avformat_find_stream_info(format_, nullptr);
        if (r < 0) return fail_av(MF_E_INVALID_FILE_FORMAT, r, "cannot read the stream information");
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream* s = format_->streams[i];
            // Cover art is stored as a video stream flagged as an attached picture, so it is
            // passed over and the first real video stream wins; the break keeps later ones unused.
            if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                video_ = static_cast<int>(i);
                break;
            }
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) return win32::E_OUTOFMEMORY;
        return win32::S_OK;
    }

    // Exactly one native type exists, at index 0. It describes the compressed stream: subtype from
    // the codec id, the common size, rate, aspect and rotation attributes, and the colour the
    // stream declares before any SDR or range change.
    Hresult get_native_media_type(Dword stream, Dword index, std::shared_ptr<MediaType>* type) override {
        clear_error_info();
        if (!type) return E_POINTER;
        if (Hresult hr = check_stream(stream); win32::failed(hr)) return hr;
        if (index != 0) return MF_E_NO_MORE_TYPES;
        auto t = std::make_shared<MediaType>();
        const AVStream* s = format_->streams[video_];
        t->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->set_guid(MF_MT_SUBTYPE, subtype_of(s->codecpar->codec_id));
        add_common(*t);
        set_colour_attributes(*t, stream_colour());
        // bit_rate is a 64-bit libav value. It is reported only when it is known (positive) and
        // fits the 32-bit attribute, rather than being truncated.
        if (s->codecpar->bit_rate > 0 && s->codecpar->bit_rate <= std::numeric_limits<std::uint32_t>::max())
            t->set_uint32(MF_MT_AVG_BITRATE, static_cast<std::uint32_t>(s->codecpar->bit_rate));
        *type = std::move(t);
        return win32::S_OK;
    }

    // Only video NV12 is accepted. A type with no major type passes, but a missing subtype is
    // rejected. The decoder is opened at most once: a repeat call with NV12 after success returns
    // S_OK and changes nothing.
    Hresult set_current_media_type(Dword stream, Dword*, const MediaType& type) override {
        clear_error_info();
        if (Hresult hr = check_stream(stream); win32::failed(hr)) return hr;
        Guid major, subtype;
        if (win32::succeeded(type.get_guid(MF_MT_MAJOR_TYPE, &major)) && major != MFMediaType_Video)
            return fail_with(MF_E_INVALIDMEDIATYPE, "only video output is offered for a video stream");
        if (win32::failed(type.get_guid(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12)
            return fail_with(MF_E_INVALIDMEDIATYPE, "only NV12 output is offered");
        if (decoder_) return win32::S_OK;
        const AVStream* s = format_->streams[video_];
        // Negative dimensions from the container are clamped to 0 so the unsigned cast cannot
        // wrap, then rejected just below together with sizes that libavutil considers unusable.
        width_ = static_cast<std::uint32_t>(std::max(0, s->codecpar->width));
        height_ = static_cast<std::uint32_t>(std::max(0, s->codecpar->height));
        if (width_ == 0 || height_ == 0 || av_image_check_size(width_, height_, 0, nullptr) < 0)
            return fail_with(MF_E_INVALIDMEDIATYPE, "the video stream has no usable frame size");
        // The full NV12 frame plus kBufferPadding must fit a Dword, because buffer lengths in this
        // layer are 32-bit.
        stride_ = nv12_stride(width_);
        if (nv12_size(stride_, height_) + kBufferPadding > std::numeric_limits<Dword>::max())
            return fail_with(MF_E_INVALIDMEDIATYPE, "the frame is too large");
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        if (!codec) return fail_with(MF_E_TOPO_CODEC_NOT_FOUND, "no decoder for this video format");
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_) return win32::E_OUTOFMEMORY;
        int r = avcodec_parameters_to_context(decoder_, s->codecpar);
        // drop_decoder frees and nulls decoder_, so the early return for an existing decoder does
        // not trigger and a later call may try again.
        if (r < 0) return drop_decoder(r);
        // Frame threads decode many frames at once: the most throughput, but a delay of as many
        // frames before the first one comes out, all of them decoded. For a single picture,
        // slice threads only.
        decoder_->thread_count = 0;
        if (low_latency_) decoder_->thread_type = FF_THREAD_SLICE;
        // Gives the decoder the stream's time base, so frame timestamps and durations come out in
        // s->time_base, which make_sample rescales with.
        decoder_->pkt_timebase = s->time_base;
        r = avcodec_open2(decoder_, codec, nullptr);
        if (r < 0) return drop_decoder(r);
        // The declared stream colour is kept as the fallback for frames handed to frame_colour in
        // make_sample.
        source_colour_ = stream_colour();
        // What the output shows: the source's colour, except what the screens this video is
        // played on would show wrongly. The wallpaper's player takes every H.264 as limited
        // range, and shows neither high dynamic range nor BT.2020 colours as they are.
        Colour out = source_colour_;
        // For example, a BT.2020 stream becomes bt709_sdr(). A full-range BT.709 stream keeps its
        // matrix, primaries and transfer, and only its range becomes limited (MPEG).
        if (needs_sdr_conversion(out)) out = bt709_sdr();
        if (out.range == AVCOL_RANGE_JPEG) out.range = AVCOL_RANGE_MPEG;
        layout_ = Nv12Layout{width_, height_, stride_, out};
        // One bilinear scaler is shared by every sample this reader makes.
        scaler_ = std::make_shared<PictureScaler>(SWS_BILINEAR);
        return win32::S_OK;
    }

    // Before an NV12 type is set this falls back to the native type. After that it describes the
    // output: NV12 with the adjusted colour held in layout_, the NV12 stride and independent
    // samples.
    Hresult get_current_media_type(Dword stream, std::shared_ptr<MediaType>* type) override {
        clear_error_info();
        if (!type) return E_POINTER;
        if (Hresult hr = check_stream(stream); win32::failed(hr)) return hr;
        if (!decoder_) return get_native_media_type(stream, 0, type);
        auto t = std::make_shared<MediaType>();
        t->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->set_guid(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        add_common(*t);
        set_colour_attributes(*t, layout_.colour);
        t->set_uint32(MF_MT_DEFAULT_STRIDE, stride_);
        t->set_uint32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
        *type = std::move(t);
        return win32::S_OK;
    }

    // Only the duration is answered, and only on the media-source pseudo-stream. An unknown or
    // negative container duration reports the attribute as missing.
    Hresult get_presentation_attribute(Dword stream, const Guid& key, PropVariant* value) override {
        clear_error_info();
        if (!value) return E_POINTER;
        if (stream != MF_SOURCE_READER_MEDIASOURCE) return MF_E_INVALIDSTREAMNUMBER;
        if (key != MF_PD_DURATION) return MF_E_ATTRIBUTENOTFOUND;
        if (format_->duration == AV_NOPTS_VALUE || format_->duration < 0) return MF_E_ATTRIBUTENOTFOUND;
        // Rescales from AV_TIME_BASE (microsecond) units to kHundredNsPerSecond units per second.
        // For example, 2,500,000 µs becomes 2.5 × kHundredNsPerSecond.
        value->value = static_cast<std::uint64_t>(av_rescale(format_->duration, kHundredNsPerSecond, AV_TIME_BASE));
        return win32::S_OK;
    }

    // Every output is reset first, so any early return leaves no stale sample, time or flags. Each
    // call returns at most one decoded frame. Packets are read and fed only while the decoder asks
    // for more (EAGAIN).
    Hresult read_sample(Dword stream, Dword, Dword* actual, Dword* flags, std::int64_t* timestamp,
                        std::shared_ptr<Sample>* sample) override {
        clear_error_info();
        if (flags) *flags = 0;
        if (timestamp) *timestamp = 0;
        if (sample) sample->reset();
        if (Hresult hr = check_stream(stream); win32::failed(hr)) return hr;
        // The real stream index is reported even when the caller used the first-video-stream
        // alias.
        if (actual) *actual = static_cast<Dword>(video_);
        if (!decoder_) return fail_with(MF_E_INVALIDREQUEST, "compressed output is not offered; set an NV12 type");
        // Once the end has been reached, every further call reports end of stream again without
        // touching the decoder.
        if (ended_) {
            if (flags) *flags = MF_SOURCE_READERF_ENDOFSTREAM;
            return win32::S_OK;
        }
        for (;;) {
            // Pending frames are taken before any new packet is read, so frames buffered inside
            // the decoder come out first.
            int r = avcodec_receive_frame(decoder_, frame_);
            if (r == 0) {
                std::int64_t time = 0;
                std::shared_ptr<Sample> made;
                Hresult hr = make_sample(&made, &time);
                av_frame_unref(frame_);
                if (hr == win32::S_FALSE) continue;  // a frame that cannot be shown is skipped
                if (win32::failed(hr)) return hr;
                if (timestamp) *timestamp = time;
                if (sample) *sample = std::move(made);
                return win32::S_OK;
            }
            // After the drain request has been sent, any result other than EAGAIN counts as the
            // end rather than an error, so a decoder failing while draining still ends the stream
            // cleanly.
            if (r == AVERROR_EOF || (r != AVERROR(EAGAIN) && eof_sent_)) {
                ended_ = true;
                if (flags) *flags = MF_SOURCE_READERF_ENDOFSTREAM;
                return win32::S_OK;
            }
            if (r != AVERROR(EAGAIN)) return fail_av(MF_E_INVALID_FILE_FORMAT, r, "the decoder failed");
            r = av_read_frame(format_, packet_);
            // A read error while the I/O layer is at end of file is treated as the end of input as
            // well.
            if (r == AVERROR_EOF || (r < 0 && format_->pb && avio_feof(format_->pb))) {
                // The null packet switches the decoder to draining. The loop then keeps receiving
                // until it returns AVERROR_EOF.
                avcodec_send_packet(decoder_, nullptr);  // drain the frames still inside
                eof_sent_ = true;
                continue;
            }
            if (r < 0) return fail_av(MF_E_INVALID_FILE_FORMAT, r, "cannot read the source");
            // Packets of audio, subtitle or other streams are dropped.
            if (packet_->stream_index == video_) {
                // A damaged packet is skipped, like a decoder that conceals errors.
                avcodec_send_packet(decoder_, packet_);
            }
            // Releases the packet's data so packet_ can be reused by the next av_read_frame.
            av_packet_unref(packet_);
        }
    }

private:
    // Accepts the first-video-stream alias or the chosen stream's real index, and nothing when the
    // file has no video stream.
    Hresult check_stream(Dword stream) const {
        if (video_ < 0) return MF_E_INVALIDSTREAMNUMBER;
        if (stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == static_cast<Dword>(video_))
            return win32::S_OK;
        return MF_E_INVALIDSTREAMNUMBER;
    }

    // Every attribute here is set only when the container gives a valid value, except the
    // interlace mode, which is always progressive. Frame size comes from the stream parameters,
    // not from decoded frames.
    void add_common(MediaType& t) const {
        const AVStream* s = format_->streams[video_];
        if (s->codecpar->width > 0 && s->codecpar->height > 0)
            t.set_uint64(MF_MT_FRAME_SIZE, pack_2_uint32(static_cast<std::uint32_t>(s->codecpar->width),
                                                         static_cast<std::uint32_t>(s->codecpar->height)));
        const AVRational rate = s->avg_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            t.set_uint64(MF_MT_FRAME_RATE,
                         pack_2_uint32(static_cast<std::uint32_t>(rate.num), static_cast<std::uint32_t>(rate.den)));
        t.set_uint32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        const AVRational sar = s->codecpar->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0)
            t.set_uint64(MF_MT_PIXEL_ASPECT_RATIO,
                         pack_2_uint32(static_cast<std::uint32_t>(sar.num), static_cast<std::uint32_t>(sar.den)));
        if (const std::uint32_t rotation = stream_rotation(s); rotation != 0)
            t.set_uint32(MF_MT_VIDEO_ROTATION, rotation);
    }

    // The display matrix of the stream as a rotation in quarter turns (phones store their
    // portrait videos this way); mirroring is not carried.
    static std::uint32_t stream_rotation(const AVStream* s) {
        const std::uint8_t* matrix = nullptr;
        std::size_t size = 0;
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
        if (const AVPacketSideData* sd = av_packet_side_data_get(
                s->codecpar->coded_side_data, s->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX)) {
            matrix = sd->data;
            size = sd->size;
        }
#else
        matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
        // A display matrix is nine 32-bit integers (36 bytes); shorter side data is ignored as no
        // rotation.
        if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
        const double counter_clockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        // A result that is not finite gives no rotation.
        if (!std::isfinite(counter_clockwise)) return 0;
        // The matrix turns the picture counter-clockwise for display; the attribute counts the
        // other way round.
        const long quarter_turns = std::lround(-counter_clockwise / 90.0);
        // C++ % keeps the sign, so the remainder is shifted into 0..3. For example, quarter_turns
        // -1 gives (-1 + 4) % 4 = 3, which is 270, and 5 gives 1, which is 90.
        return static_cast<std::uint32_t>(((quarter_turns % 4) + 4) % 4 * 90);
    }

    // The colour the stream declares; "yuvj" pixel formats are full range.
    Colour stream_colour() const {
        const AVCodecParameters* p = format_->streams[video_]->codecpar;
        Colour c{p->color_range, p->color_space, p->color_primaries, p->color_trc};
        // A yuvj pixel format forces full range even when the stream's range field says otherwise
        // or is unspecified.
        if (is_full_range_format(p->format)) c.range = AVCOL_RANGE_JPEG;
        return c;
    }

    // Also used for a failed avcodec_parameters_to_context; it reports the libav error under
    // MF_E_TOPO_CODEC_NOT_FOUND.
    Hresult drop_decoder(int error) {
        avcodec_free_context(&decoder_);
        return fail_av(MF_E_TOPO_CODEC_NOT_FOUND, error, "cannot open the decoder");
    }

    // S_FALSE: the frame is not usable and is skipped.
    Hresult make_sample(std::shared_ptr<Sample>* out, std::int64_t* time_out) {
        // Frames without a size or pixel format yield S_FALSE, and read_sample moves on to the
        // next frame.
        if (frame_->width <= 0 || frame_->height <= 0 || frame_->format < 0) return win32::S_FALSE;
        Colour colour = frame_colour(*frame_, source_colour_);
        // picture is either the SDR conversion output or a new reference to frame_'s buffers. In
        // both cases it outlives the av_frame_unref of frame_ in read_sample and is handed to the
        // FrameSample.
        AVFrame* picture = av_frame_alloc();
        if (!picture) return win32::E_OUTOFMEMORY;
        if (needs_sdr_conversion(colour)) {
            // Once per stream: without light-level metadata, HDR video is taken to reach 1000 nits.
            if (peak_nits_ <= 0) peak_nits_ = content_peak_nits(*frame_, stream_peak_nits());
            const int r = sdr_.convert(*frame_, colour, peak_nits_, picture);
            if (r < 0) {
                av_frame_free(&picture);
                return fail_av(MF_E_INVALIDMEDIATYPE, r, "cannot convert the picture to SDR");
            }
            // After conversion the picture is BT.709 SDR, whatever the frame declared.
            colour = bt709_sdr();
        } else if (av_frame_ref(picture, frame_) < 0) {
            av_frame_free(&picture);
            return win32::E_OUTOFMEMORY;
        }

        const AVStream* s = format_->streams[video_];
        // The timestamp tries best_effort_timestamp, then pts. A frame with neither continues from
        // the previous frame's end (next_time_), which is 0 for the first frame.
        std::int64_t ts = frame_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame_->pts;
        std::int64_t time;
        if (ts == AV_NOPTS_VALUE) {
            time = next_time_;
        } else {
            // Subtracting the stream's start time makes the first frame start near 0. For example,
            // with a time base of 1/90,000 and a start of 0, a pts of 180,000 is 2 s, which is 2 ×
            // kHundredNsPerSecond.
            if (s->start_time != AV_NOPTS_VALUE) ts -= s->start_time;
            time = av_rescale_q(ts, s->time_base, AVRational{1, kHundredNsPerSecond});
        }
        // The duration comes from the packet duration, otherwise from the average frame rate. For
        // example, 30000/1001 fps gives kHundredNsPerSecond × 1001 / 30000. Without either it
        // stays 0 and the sample gets no duration.
        std::int64_t duration = 0;
        if (frame_->pkt_duration > 0)
            duration = av_rescale_q(frame_->pkt_duration, s->time_base, AVRational{1, kHundredNsPerSecond});
        else if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0)
            duration = av_rescale(kHundredNsPerSecond, s->avg_frame_rate.den, s->avg_frame_rate.num);
        // Kept for the next frame that carries no timestamp.
        next_time_ = time + duration;

        auto sample = std::make_shared<FrameSample>(picture, colour, layout_, scaler_);
        sample->set_sample_time(time);
        if (duration > 0) sample->set_sample_duration(duration);
        *out = std::move(sample);
        *time_out = time;
        return win32::S_OK;
    }

    // The peak of the stream's own light-level or mastering display metadata, or 1000 nits.
    double stream_peak_nits() const {
        const AVStream* s = format_->streams[video_];
        // Returns side data only when it is at least the size of the struct it is read as;
        // otherwise the lookup counts as absent.
        auto side_data = [s](AVPacketSideDataType type, std::size_t need) -> const std::uint8_t* {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
            const AVPacketSideData* sd =
                av_packet_side_data_get(s->codecpar->coded_side_data, s->codecpar->nb_coded_side_data, type);
            return sd && sd->size >= need ? sd->data : nullptr;
#else
            std::size_t size = 0;
            const std::uint8_t* data = av_stream_get_side_data(s, type, &size);
            return data && size >= need ? data : nullptr;
#endif
        };
        // A MaxCLL of 0 means not set, so the lookup falls through to the mastering metadata.
        if (const auto* light = side_data(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)))
            if (const unsigned peak = reinterpret_cast<const AVContentLightMetadata*>(light)->MaxCLL; peak > 0)
                return peak;
        if (const auto* data = side_data(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata))) {
            const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(data);
            // A zero denominator or non-positive luminance is skipped instead of being used as a
            // peak.
            if (m->has_luminance && m->max_luminance.den != 0 && av_q2d(m->max_luminance) > 0)
                return av_q2d(m->max_luminance);
        }
        return 1000.0;
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    // Index of the chosen video stream in format_, or -1 when the file has none.
    int video_ = -1;
    std::uint32_t width_ = 0, height_ = 0, stride_ = 0;
    // End time of the last frame made, used for frames without timestamps.
    std::int64_t next_time_ = 0;
    bool low_latency_ = false;
    Colour source_colour_;
    Nv12Layout layout_;
    std::shared_ptr<PictureScaler> scaler_;
    SdrConversion sdr_;
    // 0 until the first HDR frame sets it in make_sample.
    double peak_nits_ = 0;
    // eof_sent_ marks that the drain request went to the decoder. ended_ marks that draining
    // finished and only end of stream is reported from then on.
    bool eof_sent_ = false;
    bool ended_ = false;
};

}  // namespace

// MF_LOW_LATENCY counts only when it is set as a UINT32. An absent attribute, one of another type,
// or null attributes leave low latency off. reader is written only when open succeeds.
Hresult open_source_reader(const std::string& path, const Attributes* attributes,
                           std::shared_ptr<SourceReader>* reader) {
    std::uint32_t low_latency = 0;
    if (attributes && win32::failed(attributes->get_uint32(MF_LOW_LATENCY, &low_latency))) low_latency = 0;
    auto r = std::make_shared<FfmpegSourceReader>();
    Hresult hr = r->open(path, low_latency != 0);
    if (win32::failed(hr)) return hr;
    *reader = std::move(r);
    return win32::S_OK;
}

}  // namespace ori::mf::ffmpeg
