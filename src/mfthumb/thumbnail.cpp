/*
 * Makes a JPEG cover from a video. A low-latency source reader decodes NV12 frames, and
 * CandidateScan walks the first samples once to find frames near a few candidate times. The first
 * candidate frame that is not nearly black is shrunk to RGB by its own colour tags, turned upright
 * and compressed with libjpeg-turbo. make_video_thumbnail wraps the whole job in with_com, and
 * write_thumbnail_jpeg starts Media Foundation itself before opening the reader.
 */
#include "src/mfthumb/thumbnail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <turbojpeg.h>

#include "src/common/os_error.h"
#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/thumbnail_internal.h"

namespace ori {

// The order is 1 s first, then the midpoint of a long enough video, then 0.02 s. For example, a
// duration of 100'000'000 (10 s) gives {1'000'000, 50'000'000, 200'000}, while no duration or one
// below 200'002 gives {1'000'000, 200'000}.
std::vector<std::int64_t> candidate_times(std::optional<std::uint64_t> duration) {
    std::vector<std::int64_t> times{1'000'000};
    if (duration && *duration >= 200'002) times.push_back(static_cast<std::int64_t>(*duration / 2));
    times.push_back(200'000);
    return times;
}

std::uint32_t frame_stride(std::optional<std::uint32_t> stride_attribute, std::uint32_t width) {
    // The 64-bit sum keeps width + 15 from wrapping, e.g. width 1918 rounds up to 1920.
    if (!stride_attribute) return static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) + 15) / 16 * 16);
    // The attribute is read as signed, so a negative stride loses to the width in max, e.g.
    // 0xFFFFF880 (−1920) with width 1920 gives 1920.
    const auto signed_stride = static_cast<std::int32_t>(*stride_attribute);
    const auto signed_width = static_cast<std::int32_t>(width);
    return static_cast<std::uint32_t>(std::max(signed_stride, signed_width));
}

// Reads the current (decoded) type, so it must run after open_nv12_reader has set the output. Zero
// width or height fails here, which keeps the stride, the buffer size check and the shrink in
// frame_to_rgb away from zero sizes. A missing rotation counts as 0.
Result<FrameGeometry> read_frame_geometry(mf::SourceReader& reader) {
    std::shared_ptr<mf::MediaType> current;
    mf::Hresult hr = reader.get_current_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current);
    if (win32::failed(hr) || !current)
        return fail(fmt::format("获取解码类型失败: {}", error_text(win32::failed(hr) ? hr : mf::E_POINTER)));
    std::uint64_t packed = 0;
    hr = current->get_uint64(mf::MF_MT_FRAME_SIZE, &packed);
    if (win32::failed(hr)) return fail(fmt::format("读取分辨率失败: {}", error_text(hr)));
    FrameGeometry g;
    g.width = mf::high_half(packed);
    g.height = mf::low_half(packed);
    if (g.width == 0 || g.height == 0) return fail("分辨率异常");
    std::uint32_t stride_value = 0;
    std::optional<std::uint32_t> stride_attribute;
    if (win32::succeeded(current->get_uint32(mf::MF_MT_DEFAULT_STRIDE, &stride_value))) stride_attribute = stride_value;
    g.stride = frame_stride(stride_attribute, g.width);
    if (win32::failed(current->get_uint32(mf::MF_MT_VIDEO_ROTATION, &g.rotation))) g.rotation = 0;
    g.colour = frame_yuv_colour(*current, g.height);
    return g;
}

// Only the five matrices the converter knows are kept, and any other value, or none, picks by
// height: 720 lines gives BT.709, 576 gives BT.601. Anything but an explicit 0..255 range tag
// counts as limited range.
YuvColour frame_yuv_colour(const mf::Attributes& type, std::uint32_t height) {
    YuvColour c;
    std::uint32_t range = 0;
    c.full_range = win32::succeeded(type.get_uint32(mf::MF_MT_VIDEO_NOMINAL_RANGE, &range)) &&
                   range == mf::MFNominalRange_0_255;
    std::uint32_t matrix = 0;
    if (win32::failed(type.get_uint32(mf::MF_MT_YUV_MATRIX, &matrix))) matrix = 0;
    switch (matrix) {
        case mf::MFVideoTransferMatrix_BT709:
        case mf::MFVideoTransferMatrix_BT601:
        case mf::MFVideoTransferMatrix_SMPTE240M:
        case mf::MFVideoTransferMatrix_BT2020_10:
        case mf::MFVideoTransferMatrix_BT2020_12: c.matrix = matrix; break;
        default: c.matrix = height > 576 ? mf::MFVideoTransferMatrix_BT709 : mf::MFVideoTransferMatrix_BT601;
    }
    return c;
}

// Every candidate starts unsettled, with no frame and no failure, in the order of targets, so the
// index passed to frame_for is a position in targets.
CandidateScan::CandidateScan(std::shared_ptr<mf::SourceReader> reader, FrameGeometry geometry,
                             const std::vector<std::int64_t>& targets)
    : reader_(std::move(reader)), geometry_(geometry) {
    for (std::int64_t t : targets) candidates_.push_back(Candidate{t, nullptr, false, std::nullopt});
}

// Reads samples only until this candidate is settled, so candidates settled by earlier reads
// return at once. The loop ends because each read_one either settles everyone on failure or end of
// stream, or counts toward kMaxThumbnailReads. at() throws for an index past the targets.
Result<std::shared_ptr<const KeptFrame>> CandidateScan::frame_for(std::size_t index) {
    Candidate& c = candidates_.at(index);
    while (!c.settled) read_one();
    if (c.failure) return fail(*c.failure);
    if (!c.kept) return fail("视频过短，未读取到目标时间点的帧");
    return c.kept;
}

// A failure replaces whatever frame a candidate had kept, so a read error after a frame was found
// still fails it. A plain end keeps the kept frame, and candidates already settled are untouched.
void CandidateScan::settle_all(const std::optional<std::string>& failure) {
    for (Candidate& c : candidates_) {
        if (c.settled) continue;
        c.settled = true;
        if (failure) {
            c.failure = failure;
            c.kept.reset();
        }
    }
}

void CandidateScan::read_one() {
    mf::Dword actual = 0, flags = 0;
    std::int64_t stamp = 0;
    std::shared_ptr<mf::Sample> sample;
    const mf::Hresult hr =
        reader_->read_sample(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &actual, &flags, &stamp, &sample);
    // reads_ counts every call, including reads that yield no sample, so at most
    // kMaxThumbnailReads reads are made in all.
    ++reads_;
    if (win32::failed(hr)) return settle_all(fmt::format("读取视频帧失败: {}", error_text(hr)));
    if (flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) return settle_all(std::nullopt);
    if (sample) take(sample, stamp);
    if (reads_ >= kMaxThumbnailReads) settle_all(std::nullopt);
}

void CandidateScan::take(const std::shared_ptr<mf::Sample>& sample, std::int64_t stamp) {
    std::int64_t time = 0;
    // The sample's own time is preferred, and the timestamp from ReadSample is used when the
    // sample has none.
    if (win32::failed(sample->get_sample_time(&time))) time = stamp;
    // A candidate passes over the samples before its time once it holds a frame; a sample that
    // no candidate wants is never looked at.
    bool wanted = false;
    // For example, with targets 1'000'000 and 200'000 both already holding a frame, a sample at
    // 150'000 is wanted by neither and is skipped before any buffer work.
    for (const Candidate& c : candidates_) wanted |= !c.settled && !(time < c.target && c.kept);
    if (!wanted) return;

    std::shared_ptr<mf::MediaBuffer> buffer;
    // A sample whose buffer cannot be made contiguous or locked is skipped without settling
    // anyone, and the next read carries on.
    if (win32::failed(sample->convert_to_contiguous_buffer(&buffer)) || !buffer) return;
    std::uint8_t* data = nullptr;
    mf::Dword max_length = 0, current_length = 0;
    if (win32::failed(buffer->lock(&data, &max_length, &current_length))) return;
    if (!data || current_length == 0) {
        buffer->unlock();
        return;
    }
    const mf::Dword length = std::min(current_length, max_length);
    // NV12 needs height·stride bytes of luma plus half as much chroma, e.g. 1080 rows at stride
    // 1920 need 3'110'400 bytes. A shorter buffer keeps no frame but can still settle a candidate.
    const std::uint64_t need = static_cast<std::uint64_t>(geometry_.height) * geometry_.stride * 3 / 2;
    std::shared_ptr<const KeptFrame> copy;
    if (length >= need) {
        // The frame reads the buffer where it is instead of copying a whole picture; it holds
        // the sample (so that no reader hands the buffer out again) and keeps the buffer locked
        // until the frame is dropped.
        auto frame = std::make_shared<KeptFrame>();
        frame->width = geometry_.width;
        frame->height = geometry_.height;
        frame->stride = geometry_.stride;
        frame->rotation = geometry_.rotation;
        frame->colour = geometry_.colour;
        frame->held =
            std::shared_ptr<const void>(buffer.get(), [buffer, sample](const void*) { buffer->unlock(); });
        frame->held_data = data;
        frame->held_size = length;
        copy = std::move(frame);
    } else {
        buffer->unlock();  // a failed unlock changes nothing
    }
    // Every candidate still taking samples shares this one KeptFrame. The first sample at or after
    // a candidate's target ends its search, keeping this frame if it was whole and the earlier one
    // otherwise.
    for (Candidate& c : candidates_) {
        if (c.settled || (time < c.target && c.kept)) continue;
        if (copy) c.kept = copy;
        if (time >= c.target) c.settled = true;
    }
}

// Samples about 4096 luma bytes spread evenly over the luma plane, e.g. 1920×1080 gives a step of
// 506. The frame counts as black only if none of them exceeds 24, and reading stops at the frame's
// size.
bool is_black_frame(const KeptFrame& frame) {
    const std::uint64_t luma = static_cast<std::uint64_t>(frame.stride) * frame.height;
    const std::uint64_t step = std::max<std::uint64_t>(1, luma / 4096);
    const std::uint8_t* bytes = frame.data();
    for (std::uint64_t offset = 0; offset < luma && offset < frame.size(); offset += step)
        if (bytes[offset] > 24) return false;
    return true;
}

namespace {

// YUV to RGB in 16.16 fixed point: R = (y·(Y − y0) + rv·V) / 65536, G = (y·(Y − y0) − gu·U −
// gv·V) / 65536, B = (y·(Y − y0) + bu·U) / 65536, with U and V centred on 128.
struct RgbCoefficients {
    std::int32_t y0, y, rv, gu, gv, bu;
};

// The coefficients come from the matrix's Kr and Kb. For example, full-range BT.601 gives rv =
// 2·(1 − 0.299) = 1.402, which becomes 91'881 in 16.16, and y = 65'536.
RgbCoefficients rgb_coefficients(const YuvColour& colour) {
    double kr = 0.299, kb = 0.114;  // BT.601
    switch (colour.matrix) {
        case mf::MFVideoTransferMatrix_BT709: kr = 0.2126, kb = 0.0722; break;
        case mf::MFVideoTransferMatrix_SMPTE240M: kr = 0.212, kb = 0.087; break;
        case mf::MFVideoTransferMatrix_BT2020_10:
        case mf::MFVideoTransferMatrix_BT2020_12: kr = 0.2627, kb = 0.0593; break;
        default: break;
    }
    const double kg = 1.0 - kr - kb;
    // Limited range spreads luma 16..235 and chroma 16..240 over the whole 0..255.
    const double y_scale = colour.full_range ? 1.0 : 255.0 / 219.0;
    const double c_scale = colour.full_range ? 1.0 : 255.0 / 224.0;
    auto fixed = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); };
    return RgbCoefficients{colour.full_range ? 0 : 16,
                           fixed(y_scale),
                           fixed(c_scale * 2.0 * (1.0 - kr)),
                           fixed(c_scale * 2.0 * kb * (1.0 - kb) / kg),
                           fixed(c_scale * 2.0 * kr * (1.0 - kr) / kg),
                           fixed(c_scale * 2.0 * (1.0 - kb))};
}

}  // namespace

// The shrink factor is the width over 480, rounded up, and applies to both axes. For example,
// 1920×1080 gives f = 4 and a 480×270 image, while 1000×500 gives f = 3 and 333×166. Each output
// pixel takes the luma at (x·f, y·f) and the chroma pair of its 2×2 block.
RgbImage frame_to_rgb(const KeptFrame& frame) {
    const auto f = static_cast<std::uint32_t>(std::max(1.0, std::ceil(frame.width / 480.0)));
    RgbImage image;
    image.width = std::max<std::uint32_t>(1, frame.width / f);
    image.height = std::max<std::uint32_t>(1, frame.height / f);
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    const std::uint8_t* bytes = frame.data();
    const std::uint64_t size = frame.size();
    const std::uint64_t stride = frame.stride;
    const RgbCoefficients k = rgb_coefficients(frame.colour);
    // A frame of odd height may be kept without the last half chroma row; missing chroma
    // reads as neutral rather than from beyond the copy.
    auto chroma = [&](std::uint64_t offset) -> std::int32_t { return offset < size ? bytes[offset] : 128; };
    std::uint8_t* out = image.pixels.data();
    // Adding 32768 before the shift rounds the 16.16 value to nearest, and the result is then
    // clamped to 0..255.
    auto clamp = [](std::int32_t v) { return static_cast<std::uint8_t>(std::clamp((v + 32768) >> 16, 0, 255)); };
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint64_t sy = static_cast<std::uint64_t>(y) * f;
        // Chroma rows start after height luma rows, with one chroma row per two luma rows. U is
        // the even byte and V the odd byte of the pair that covers sx.
        const std::uint64_t chroma_row = (frame.height + sy / 2) * stride;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint64_t sx = static_cast<std::uint64_t>(x) * f;
            const std::int32_t Y = k.y * (static_cast<std::int32_t>(bytes[sy * stride + sx]) - k.y0);
            const std::int32_t U = chroma(chroma_row + (sx & ~std::uint64_t{1})) - 128;
            const std::int32_t V = chroma(chroma_row + (sx | 1)) - 128;
            *out++ = clamp(Y + k.rv * V);
            *out++ = clamp(Y - k.gu * U - k.gv * V);
            *out++ = clamp(Y + k.bu * U);
        }
    }
    return image;
}

// Other angles return the image unchanged. For 90, output (x, y) takes source (y, h−1−x): a 4×2
// image becomes 2×4, and output (0,0) comes from source (0,1), the bottom-left corner, which a
// clockwise turn puts top-left.
RgbImage turn_clockwise(const RgbImage& image, std::uint32_t rotation) {
    if (rotation != 90 && rotation != 180 && rotation != 270) return image;
    RgbImage out;
    const std::uint32_t w = image.width, h = image.height;
    out.width = rotation == 180 ? w : h;
    out.height = rotation == 180 ? h : w;
    out.pixels.resize(image.pixels.size());
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // The source pixel that lands on (x, y).
            std::uint32_t sx, sy;
            if (rotation == 90) {
                sx = y;
                sy = h - 1 - x;
            } else if (rotation == 180) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            } else {
                sx = w - 1 - y;
                sy = x;
            }
            const std::uint8_t* from = &image.pixels[(static_cast<std::size_t>(sy) * w + sx) * 3];
            std::uint8_t* to = &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3];
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
    return out;
}

// The file is opened before encoding, and encoding or writing failures close it and remove it. A
// pitch of 0 tells tjCompress2 that the RGB rows are packed, and the image is encoded with 4:2:0
// subsampling at quality 82.
Status write_jpeg_file(const RgbImage& image, const std::filesystem::path& output) {
    std::FILE* file = std::fopen(output.c_str(), "wb");
    if (!file) return fail(fmt::format("创建封面文件失败: {}", last_os_error_text()));
    struct Close {
        std::FILE* f;
        ~Close() {
            if (f) std::fclose(f);
        }
    } close{file};

    tjhandle handle = tjInitCompress();
    if (!handle) return fail(fmt::format("JPEG 编码失败: {}", tjGetErrorStr2(nullptr)));
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    const int r = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                              static_cast<int>(image.height), TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_420, 82, 0);
    // An incomplete cover is removed: an empty picture is worse than none.
    auto give_up = [&](std::string text) {
        std::fclose(file);
        close.f = nullptr;
        std::error_code ec;
        std::filesystem::remove(output, ec);
        return fail(fmt::format("JPEG 编码失败: {}", text));
    };
    if (r != 0) {
        std::string text = tjGetErrorStr2(handle);
        tjFree(jpeg);
        tjDestroy(handle);
        return give_up(std::move(text));
    }
    tjDestroy(handle);
    const bool written = std::fwrite(jpeg, 1, jpeg_size, file) == jpeg_size && std::fflush(file) == 0;
    // errno is saved right after the write and flush, before tjFree runs.
    const int write_errno = errno;
    tjFree(jpeg);
    if (!written) return give_up(os_error_text(write_errno));
    // close.f is cleared before the final fclose so the guard does not close the file again. A
    // failed close also removes the file.
    close.f = nullptr;
    if (std::fclose(file) != 0) {
        const std::string text = last_os_error_text();
        std::error_code ec;
        std::filesystem::remove(output, ec);
        return fail(fmt::format("JPEG 编码失败: {}", text));
    }
    return {};
}

// Candidates are tried in order, and the first whose frame exists and is not black becomes the
// cover. A later candidate is read only when an earlier one fails, and the same scan continues
// from where it stopped. When all fail, the last reason is reported.
Status write_thumbnail_jpeg(const std::filesystem::path& video, const std::filesystem::path& output) {
    if (auto ready = start_media_foundation(); !ready) return fail(ready.error());

    // One reader serves every candidate, and its decoder is set up to hand out a picture as soon
    // as it is decoded, not to decode many at once.
    mf::Attributes attributes;
    attributes.set_uint32(mf::MF_LOW_LATENCY, 1);
    auto opened = open_nv12_reader(video, &attributes);
    if (!opened) return fail(fmt::format("无法获取有效画面（{}）", opened.error()));
    const std::shared_ptr<mf::SourceReader> reader = std::move(*opened);

    std::optional<std::uint64_t> duration;
    {
        mf::PropVariant value;
        // The variant is cleared on both paths, by prop_to_u64 on success. Without a duration,
        // only the fixed candidate times are used.
        if (win32::succeeded(
                reader->get_presentation_attribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_DURATION, &value)))
            duration = prop_to_u64(value);
        else
            mf::prop_variant_clear(&value);
    }
    auto geometry = read_frame_geometry(*reader);
    if (!geometry) return fail(fmt::format("无法获取有效画面（{}）", geometry.error()));

    const std::vector<std::int64_t> targets = candidate_times(duration);
    // The scan shares the reader, and the geometry is read once, before any sample, then used for
    // every frame.
    CandidateScan scan(reader, *geometry, targets);
    std::string last_failure;
    std::shared_ptr<const KeptFrame> picture;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto frame = scan.frame_for(i);
        if (!frame) {
            last_failure = frame.error();
            continue;
        }
        if (is_black_frame(**frame)) {
            last_failure = "候选时间点为黑帧";
            continue;
        }
        picture = std::move(*frame);
        break;
    }
    if (!picture) return fail(fmt::format("无法获取有效画面（{}）", last_failure));

    // A video stored turned (a phone's portrait video) gets an upright cover.
    const RgbImage image = turn_clockwise(frame_to_rgb(*picture), picture->rotation);
    return write_jpeg_file(image, output);
}

// Joins COM on the calling thread around the whole cover job.
Status make_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& output) {
    return with_com([&]() -> Status { return write_thumbnail_jpeg(video, output); });
}

}  // namespace ori
