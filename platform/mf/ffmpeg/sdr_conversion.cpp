/*
 * Builds and runs an FFmpeg filter graph that turns a decoded picture into 8-bit 4:2:0 BT.709 SDR.
 * The zimg name helpers turn FFmpeg colour enums into zscale option strings. content_peak_nits
 * reads the highlight level from the frame's side data, and sdr_filter_chain builds the filter
 * text from the colour and that peak. SdrConversion::convert builds the graph on first use, or
 * whenever size, pixel format or colour change. It then pushes the frame through the buffer source
 * and pulls one frame from the buffer sink, and a failed setup resets the graph so the next call
 * starts afresh.
 */
#include "platform/mf/ffmpeg/sdr_conversion.h"

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mem.h>
}

namespace ori::mf::ffmpeg {

namespace {

// SDR white in nits: 1.0 in linear light after the first step.
constexpr double kSdrWhiteNits = 100.0;

const char* zimg_transfer(AVColorTransferCharacteristic t) {
    switch (t) {
        case AVCOL_TRC_SMPTE2084: return "smpte2084";
        case AVCOL_TRC_ARIB_STD_B67: return "arib-std-b67";
        case AVCOL_TRC_LINEAR: return "linear";
        case AVCOL_TRC_IEC61966_2_1: return "iec61966-2-1";
        case AVCOL_TRC_BT2020_12: return "bt2020-12";
        default: return "bt709";  // BT.601, BT.2020 and unknown SDR video share this curve
    }
}

const char* zimg_matrix(AVColorSpace m) {
    switch (m) {
        case AVCOL_SPC_BT709: return "bt709";
        case AVCOL_SPC_BT470BG: return "bt470bg";
        case AVCOL_SPC_SMPTE170M: return "smpte170m";
        case AVCOL_SPC_BT2020_CL: return "bt2020c";
        default: return "bt2020nc";  // what high dynamic range and BT.2020 video use
    }
}

const char* zimg_primaries(AVColorPrimaries p) {
    switch (p) {
        case AVCOL_PRI_BT709: return "bt709";
        case AVCOL_PRI_SMPTE170M: return "smpte170m";
        case AVCOL_PRI_BT470BG: return "bt470bg";
        case AVCOL_PRI_SMPTE431: return "smpte431";
        case AVCOL_PRI_SMPTE432: return "smpte432";
        default: return "bt2020";
    }
}

}  // namespace

// MaxCLL wins over the mastering display; a zero MaxCLL, or a luminance that is zero, negative or
// has a zero denominator, counts as absent. So MaxCLL 0 with a mastering maximum of 1000/1 answers
// 1000.
double content_peak_nits(const AVFrame& picture, double fallback) {
    if (const AVFrameSideData* sd = av_frame_get_side_data(&picture, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
        const auto* light = reinterpret_cast<const AVContentLightMetadata*>(sd->data);
        if (light->MaxCLL > 0) return light->MaxCLL;
    }
    if (const AVFrameSideData* sd = av_frame_get_side_data(&picture, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        const auto* display = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data);
        if (display->has_luminance && display->max_luminance.den != 0 && av_q2d(display->max_luminance) > 0)
            return av_q2d(display->max_luminance);
    }
    return fallback;
}

// Example: PQ content peaking at 1000 nits adds tonemap with peak=10.0000, since linear 1.0 is 100
// nits. HLG peaking at 80 nits gets no tonemap step.
std::string sdr_filter_chain(const Colour& from, double peak_nits) {
    // Linear light in floating point, then BT.709 primaries.
    std::string chain = fmt::format(
        "zscale=tin={}:min={}:pin={}:rin={}:t=linear:npl={},format=gbrpf32le,zscale=p=bt709",
        zimg_transfer(from.transfer), zimg_matrix(from.matrix), zimg_primaries(from.primaries),
        from.range == AVCOL_RANGE_JPEG ? "pc" : "tv", kSdrWhiteNits);
    // Only PQ and HLG count here, so SDR input with a peak above 100 nits is never tone-mapped.
    const bool high_dynamic_range = from.transfer == AVCOL_TRC_SMPTE2084 || from.transfer == AVCOL_TRC_ARIB_STD_B67;
    // Content that never goes above SDR white needs no roll-off; the rest keeps its shadows and
    // mid-tones and has its highlights compressed (Möbius), colours kept as they are.
    if (high_dynamic_range && peak_nits > kSdrWhiteNits)
        chain += fmt::format(",tonemap=tonemap=mobius:peak={:.4f}", peak_nits / kSdrWhiteNits);
    // Planar YUV straight from zimg: a conversion to NV12 by a scaler of the graph would redo the
    // matrix with its own default.
    chain += ",zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
    return chain;
}

SdrConversion::~SdrConversion() { reset(); }

// avfilter_graph_free also frees the filter contexts the graph owns and nulls graph_, so source_
// and sink_ are cleared to keep them from dangling.
void SdrConversion::reset() {
    avfilter_graph_free(&graph_);
    source_ = sink_ = nullptr;
}

int SdrConversion::set_up(const AVFrame& picture, const Colour& colour, double peak_nits) {
    reset();
    graph_ = avfilter_graph_alloc();
    if (!graph_) return AVERROR(ENOMEM);
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base=1/1:pixel_aspect=1/1", picture.width,
                                         picture.height, picture.format);
    // A failure from here on leaves graph_ partly built; convert resets it.
    int r = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph_);
    if (r < 0) return r;
    r = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_);
    if (r < 0) return r;
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        return AVERROR(ENOMEM);
    }
    // These lists name the source's free output "in" and the sink's free input "out", so the
    // parsed chain's unlabelled ends connect to them.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    const std::string chain = sdr_filter_chain(colour, peak_nits);
    // Parsing may consume or replace the lists, so both are freed afterwards whatever the result.
    r = avfilter_graph_parse_ptr(graph_, chain.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (r < 0) return r;
    r = avfilter_graph_config(graph_, nullptr);
    if (r < 0) return r;
    // The cache key is stored only once configuration succeeds.
    width_ = picture.width;
    height_ = picture.height;
    format_ = picture.format;
    colour_ = colour;
    return 0;
}

// peak_nits is not part of the cache key: a new peak with the same size, format and colour keeps
// the old graph.
int SdrConversion::convert(const AVFrame& picture, const Colour& colour, double peak_nits, AVFrame* out) {
    if (!graph_ || picture.width != width_ || picture.height != height_ || picture.format != format_ ||
        !(colour == colour_)) {
        if (int r = set_up(picture, colour, peak_nits); r < 0) {
            reset();
            return r;
        }
    }
    // KEEP_REF makes the source take its own reference, leaving the caller's frame as it was; the
    // const_cast only satisfies the non-const signature.
    int r = av_buffersrc_add_frame_flags(source_, const_cast<AVFrame*>(&picture), AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r < 0) return r;
    // The sink's result is passed on as it is, including an EAGAIN if no frame is ready yet.
    return av_buffersink_get_frame(sink_, out);
}

}  // namespace ori::mf::ffmpeg
