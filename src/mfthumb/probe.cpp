/*
 * Probes a video's frame size, frame rate and duration through a Media Foundation source reader,
 * and adds a risk note. probe_video runs probe_worker on a fresh thread, which joins COM through
 * with_com and calls read_video_meta. Back on the calling thread, it asks check_keyframe_risk
 * about MP4, M4V and MOV files. When that gives no note and a duration is known, it falls back to
 * the bit-rate note taken from the file size. Errors come back as Result failures rather than
 * exceptions.
 */
#include "src/mfthumb/probe.h"

#include <cfenv>
#include <cmath>
#include <system_error>
#include <thread>

#include "src/common/log.h"
#include "src/common/utf.h"
#include "src/kfcheck/kfcheck.h"
#include "src/mfthumb/mf_support.h"

namespace ori {


// The extension is the text after the last dot of the file name, so a name whose only dot comes
// first (".mp4") has none. Only ASCII letters are lowered, after the UTF-8 check, so "MOV" matches
// but no other case folding happens.
bool is_mp4_family(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "mp4" || ext == "m4v" || ext == "mov";
}

// The rate in megabits per second is bytes × 8, over seconds, over 10^6. For example,
// 2'000'000'000 bytes over 100'000 ms gives 16e9 bits / 100 s / 1e6 = 160 Mbps, which is over the
// limit and noted as 160. A zero duration returns before the division, and the negated comparison
// also turns away NaN.
std::optional<std::string> bit_rate_risk(std::uint64_t size_bytes, std::uint64_t duration_ms) {
    if (duration_ms == 0) return std::nullopt;
    const double rate = static_cast<double>(size_bytes) * 8.0 / (static_cast<double>(duration_ms) / 1000.0) / 1'000'000.0;
    if (!(rate > 150.0)) return std::nullopt;
    // The rounding mode is forced to nearest only around nearbyint and then put back, so the
    // caller's floating-point environment is left as it was.
    const int old_mode = std::fegetround();
    std::fesetround(FE_TONEAREST);  // a tie goes to the even number
    const double whole = std::nearbyint(rate);
    std::fesetround(old_mode);
    return fmt::format("码率过高（约 {:.0f} Mbps），多数设备无法实时解码", whole);
}

// Needs Media Foundation started (done here) and COM joined on this thread by the caller. Only the
// first native type of the first video stream is read. A missing frame size fails the probe and is
// logged, while a missing frame rate or duration leaves those fields at 0.
Result<VideoMeta> read_video_meta(const std::filesystem::path& path) {
    if (auto ready = start_media_foundation(); !ready) return fail(ready.error());

    auto opened = create_source_reader(path);
    if (!opened) return fail(opened.error());
    std::shared_ptr<mf::SourceReader> reader = std::move(*opened);

    std::shared_ptr<mf::MediaType> type;
    mf::Hresult hr = reader->get_native_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &type);
    if (hr == mf::MF_E_INVALIDSTREAMNUMBER) return fail(no_picture_error());
    // A success that hands back no type is reported as E_POINTER.
    if (win32::failed(hr) || !type)
        return fail(fmt::format("读取媒体类型失败: {}", error_text(win32::failed(hr) ? hr : mf::E_POINTER)));

    VideoMeta meta;
    std::uint64_t packed = 0;
    hr = type->get_uint64(mf::MF_MT_FRAME_SIZE, &packed);
    if (win32::failed(hr)) {
        std::string text = error_text(hr);
        log_line(fmt::format("[probe] {} 无分辨率信息: {}", path.string(), text));
        return fail(std::move(text));
    }
    // Width comes from the high half of the packed value and height from the low half.
    meta.width = mf::high_half(packed);
    meta.height = mf::low_half(packed);

    if (win32::succeeded(type->get_uint64(mf::MF_MT_FRAME_RATE, &packed))) {
        meta.fpsNum = mf::high_half(packed);
        // A zero numerator forces the denominator to 0 too, so an unknown rate reads as 0/0.
        meta.fpsDen = meta.fpsNum == 0 ? 0 : mf::low_half(packed);
    }

    mf::PropVariant duration;
    if (win32::succeeded(reader->get_presentation_attribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_DURATION,
                                                            &duration))) {
        // MF_PD_DURATION is in 100-ns units, and dividing by 10'000 truncates to milliseconds,
        // e.g. 123'456'789 becomes 12'345 ms.
        if (auto value = prop_to_u64(duration)) meta.durationMs = *value / 10'000;
    }
    return meta;
}

Result<VideoMeta> probe_worker(const std::filesystem::path& path) {
    return with_com([&]() -> Result<VideoMeta> { return read_video_meta(path); });
}

Result<VideoMeta> probe_video(const std::filesystem::path& path) {
    const bool mp4_family = is_mp4_family(path);

    // result starts out as the crash failure, so it holds a failure even if the thread body never
    // assigns it. The thread copies the path and writes result by reference, and result is read
    // only after join.
    Result<VideoMeta> result = fail("探测线程崩溃");
    try {
        std::thread worker([own_path = path, &result] {
            try {
                result = probe_worker(own_path);
            } catch (...) {
                result = fail("探测线程崩溃");
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return fail(fmt::format("无法启动探测线程: {}", e.what()));
    }
    if (!result) return result;

    VideoMeta meta = *result;
    // The keyframe note wins. The bit-rate note is looked for only when there is no keyframe note,
    // and a file size that cannot be read leaves no note.
    if (mp4_family) meta.kfRisk = check_keyframe_risk(path);
    if (!meta.kfRisk && meta.durationMs != 0) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) meta.kfRisk = bit_rate_risk(size, meta.durationMs);
    }
    return meta;
}

}  // namespace ori
