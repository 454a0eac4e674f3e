#pragma once
// What every Media Foundation user of the video modules shares: the once-only start, the COM
// rule of worker threads, property values and the text of a failed call.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/mf/mf.h"
#include "src/common/result.h"
#include "src/mfthumb/video_meta.h"

namespace ori {

// Starts Media Foundation once for the process (MFStartup, version 0x20070, lite) on the first
// caller's thread; concurrent first callers wait. Every caller gets the same outcome forever.
Status start_media_foundation();

// PropVariantToUInt64; the value is cleared either way.
std::optional<std::uint64_t> prop_to_u64(mf::PropVariant& value);

// The text of a failed call: the error information it left on this thread (taken now), else
// the system's message for the code; then the code in parentheses. The code alone without a message.
std::string error_text(mf::Hresult hr);
// "0x" and eight upper-case hexadecimal digits.
std::string hresult_hex(mf::Hresult hr);

// The words for a file without a video stream (a sound-only MP4): the reader answers
// MF_E_INVALIDSTREAMNUMBER for its first video stream, whose system text says nothing to a user.
inline constexpr const char* kNoPictureText = "该文件没有视频画面";
// That text, dropping the error information the call left.
std::string no_picture_error();
// "配置解码输出失败: {}" (IMFSourceReader::SetCurrentMediaType).
std::string decoder_output_error(mf::Hresult hr);

// The path as the NUL-terminated UTF-16 text the platform calls take.
std::u16string path_to_wide(const std::filesystem::path& path);

// A source reader for the file ("打开视频失败: {}" when it cannot be created); `attributes` are
// those of the reader (MF_LOW_LATENCY), none by default.
Result<std::shared_ptr<mf::SourceReader>> create_source_reader(const std::filesystem::path& path,
                                                               const mf::Attributes* attributes = nullptr);
// A source reader whose first video stream delivers NV12 frames, decoding from the start.
Result<std::shared_ptr<mf::SourceReader>> open_nv12_reader(const std::filesystem::path& path,
                                                           const mf::Attributes* attributes = nullptr);

// The COM rule of every worker thread: join the multithreaded apartment for the work, leave it
// afterwards; a thread already in a single-threaded apartment works without leaving it.
template <class Work>
auto with_com(Work&& work) -> decltype(work()) {
    const mf::Hresult hr = mf::co_initialize_ex(nullptr, mf::COINIT_MULTITHREADED);
    if (hr == win32::RPC_E_CHANGED_MODE) return work();
    if (win32::failed(hr)) return fail(fmt::format("COM 初始化失败: {}", hresult_hex(hr)));
    struct Leave {
        ~Leave() { mf::co_uninitialize(); }
    } leave;
    return work();
}

// Probe pieces.
bool is_mp4_family(const std::filesystem::path& path);
// The risk note of a file this large lasting this long, when its rate is above 150 Mbps.
std::optional<std::string> bit_rate_risk(std::uint64_t size_bytes, std::uint64_t duration_ms);
Result<VideoMeta> probe_worker(const std::filesystem::path& path);
Result<VideoMeta> read_video_meta(const std::filesystem::path& path);

}  // namespace ori
