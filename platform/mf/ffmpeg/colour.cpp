/*
 * Translates colour descriptions between FFmpeg's enums and Media Foundation attribute values
 * through pair tables, and decides a frame's colour, whether it needs an SDR conversion and which
 * swscale coefficients to use. put and take scan the same tables in opposite directions, each
 * stopping at the first match. So a value listed with several partners is written as its first
 * partner, while every partner reads back as that value. frame_colour fills a frame's gaps from
 * the stream's colour before these are set as attributes or handed to swscale.
 */
#include "platform/mf/ffmpeg/colour.h"

#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

namespace ori::mf::ffmpeg {

namespace {

template <class Av>
using Pairs = std::initializer_list<std::pair<Av, std::uint32_t>>;

// FFmpeg's value and the attribute's, first match wins in both directions.
const Pairs<AVColorRange> kRanges = {
    {AVCOL_RANGE_MPEG, MFNominalRange_16_235},
    {AVCOL_RANGE_JPEG, MFNominalRange_0_255},
};

// BT2020_NCL appears twice: put writes MFVideoTransferMatrix_BT2020_10, while take turns both
// BT2020_10 and BT2020_12 back into AVCOL_SPC_BT2020_NCL.
const Pairs<AVColorSpace> kMatrices = {
    {AVCOL_SPC_BT709, MFVideoTransferMatrix_BT709},         {AVCOL_SPC_SMPTE170M, MFVideoTransferMatrix_BT601},
    {AVCOL_SPC_BT470BG, MFVideoTransferMatrix_BT601},       {AVCOL_SPC_SMPTE240M, MFVideoTransferMatrix_SMPTE240M},
    {AVCOL_SPC_BT2020_NCL, MFVideoTransferMatrix_BT2020_10}, {AVCOL_SPC_BT2020_NCL, MFVideoTransferMatrix_BT2020_12},
};

// SMPTE170M appears twice: put writes MFVideoPrimaries_SMPTE170M, and an attribute of
// MFVideoPrimaries_SMPTE_C reads back as AVCOL_PRI_SMPTE170M.
const Pairs<AVColorPrimaries> kPrimaries = {
    {AVCOL_PRI_BT709, MFVideoPrimaries_BT709},         {AVCOL_PRI_BT470M, MFVideoPrimaries_BT470_2_SysM},
    {AVCOL_PRI_BT470BG, MFVideoPrimaries_BT470_2_SysBG}, {AVCOL_PRI_SMPTE170M, MFVideoPrimaries_SMPTE170M},
    {AVCOL_PRI_SMPTE240M, MFVideoPrimaries_SMPTE240M}, {AVCOL_PRI_EBU3213, MFVideoPrimaries_EBU3213},
    {AVCOL_PRI_SMPTE170M, MFVideoPrimaries_SMPTE_C},   {AVCOL_PRI_BT2020, MFVideoPrimaries_BT2020},
    {AVCOL_PRI_SMPTE428, MFVideoPrimaries_XYZ},        {AVCOL_PRI_SMPTE431, MFVideoPrimaries_DCI_P3},
};

// BT.601's transfer curve is BT.709's; Media Foundation has one value for both.
const Pairs<AVColorTransferCharacteristic> kTransfers = {
    {AVCOL_TRC_BT709, MFVideoTransFunc_709},          {AVCOL_TRC_SMPTE170M, MFVideoTransFunc_709},
    {AVCOL_TRC_GAMMA22, MFVideoTransFunc_22},         {AVCOL_TRC_GAMMA28, MFVideoTransFunc_28},
    {AVCOL_TRC_SMPTE240M, MFVideoTransFunc_240M},     {AVCOL_TRC_LINEAR, MFVideoTransFunc_10},
    {AVCOL_TRC_LOG, MFVideoTransFunc_Log_100},        {AVCOL_TRC_LOG_SQRT, MFVideoTransFunc_Log_316},
    {AVCOL_TRC_IEC61966_2_1, MFVideoTransFunc_sRGB},  {AVCOL_TRC_BT2020_10, MFVideoTransFunc_2020},
    {AVCOL_TRC_BT2020_12, MFVideoTransFunc_2020},     {AVCOL_TRC_SMPTE2084, MFVideoTransFunc_2084},
    {AVCOL_TRC_ARIB_STD_B67, MFVideoTransFunc_HLG},   {AVCOL_TRC_SMPTE428, MFVideoTransFunc_26},
};

// A value with no entry, such as any UNSPECIFIED, removes the attribute, so an earlier value on
// `type` is not left behind.
template <class Av>
void put(Attributes& type, const Guid& key, const Pairs<Av>& pairs, Av value) {
    for (const auto& [av, mf] : pairs) {
        if (av == value) {
            type.set_uint32(key, mf);
            return;
        }
    }
    type.delete_item(key);
}

template <class Av>
Av take(const Attributes& type, const Guid& key, const Pairs<Av>& pairs, Av unknown) {
    std::uint32_t value = 0;
    // A missing attribute and a value not in the table both give `unknown`.
    if (win32::failed(type.get_uint32(key, &value))) return unknown;
    for (const auto& [av, mf] : pairs)
        if (mf == value) return av;
    return unknown;
}

}  // namespace

bool is_full_range_format(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

Colour frame_colour(const AVFrame& frame, const Colour& fallback) {
    Colour c = fallback;
    // The frame's own tags win over the fallback; a "yuvj" format then forces full range even when
    // the frame is tagged limited.
    if (frame.color_range != AVCOL_RANGE_UNSPECIFIED) c.range = frame.color_range;
    if (is_full_range_format(frame.format)) c.range = AVCOL_RANGE_JPEG;
    if (frame.colorspace != AVCOL_SPC_UNSPECIFIED) c.matrix = frame.colorspace;
    if (frame.color_primaries != AVCOL_PRI_UNSPECIFIED) c.primaries = frame.color_primaries;
    if (frame.color_trc != AVCOL_TRC_UNSPECIFIED) c.transfer = frame.color_trc;
    return c;
}

// Range and matrix play no part: BT.709 transfer with BT.2020 primaries still asks for a
// conversion, and so does PQ with BT.709 primaries.
bool needs_sdr_conversion(const Colour& c) {
    return c.transfer == AVCOL_TRC_SMPTE2084 || c.transfer == AVCOL_TRC_ARIB_STD_B67 || c.primaries == AVCOL_PRI_BT2020;
}

Colour bt709_sdr() { return Colour{AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709}; }

void set_colour_attributes(Attributes& type, const Colour& c) {
    put(type, MF_MT_VIDEO_NOMINAL_RANGE, kRanges, c.range);
    put(type, MF_MT_YUV_MATRIX, kMatrices, c.matrix);
    put(type, MF_MT_VIDEO_PRIMARIES, kPrimaries, c.primaries);
    put(type, MF_MT_TRANSFER_FUNCTION, kTransfers, c.transfer);
}

Colour colour_from_attributes(const Attributes& type) {
    Colour c;
    c.range = take(type, MF_MT_VIDEO_NOMINAL_RANGE, kRanges, AVCOL_RANGE_UNSPECIFIED);
    c.matrix = take(type, MF_MT_YUV_MATRIX, kMatrices, AVCOL_SPC_UNSPECIFIED);
    c.primaries = take(type, MF_MT_VIDEO_PRIMARIES, kPrimaries, AVCOL_PRI_UNSPECIFIED);
    c.transfer = take(type, MF_MT_TRANSFER_FUNCTION, kTransfers, AVCOL_TRC_UNSPECIFIED);
    return c;
}

// BT2020_CL shares the BT2020 table; every other value, including UNSPECIFIED, BT470BG and
// SMPTE170M, falls to the BT.601 one.
const int* sws_coefficients(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709: return sws_getCoefficients(SWS_CS_ITU709);
        case AVCOL_SPC_FCC: return sws_getCoefficients(SWS_CS_FCC);
        case AVCOL_SPC_SMPTE240M: return sws_getCoefficients(SWS_CS_SMPTE240M);
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return sws_getCoefficients(SWS_CS_BT2020);
        default: return sws_getCoefficients(SWS_CS_ITU601);
    }
}

}  // namespace ori::mf::ffmpeg
