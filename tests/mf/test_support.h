#pragma once
// Shared by the media tests: temporary folders, tiny videos made with the ffmpeg tool, and
// reading frames back through the Media Foundation shaped reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mf/mf.h"

namespace ori::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs the ffmpeg tool with `arguments` (after -y -loglevel error); true on exit code 0.
bool run_ffmpeg(const std::string& arguments);

// An H.264 MP4 from a lavfi source such as "testsrc2=s=64x48:r=30:d=1" or "color=c=black:s=64x48:r=30:d=1".
// `x264_params` chooses the keyframe layout, e.g. "keyint=1000:scenecut=0".
bool make_video(const std::filesystem::path& out, const std::string& lavfi_source,
                const std::string& x264_params = {}, const std::string& extra = {});

struct DecodedFrame {
    std::int64_t time = 0;
    std::vector<std::uint8_t> bytes;
};
struct DecodedVideo {
    mf::Hresult hr = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    std::uint64_t duration = 0;
    std::vector<DecodedFrame> frames;
};
// Decodes every frame as NV12 (keeping the bytes when `keep_bytes`). The calling thread needs COM.
DecodedVideo decode_all(const std::filesystem::path& path, bool keep_bytes = false);

// The presentation times (seconds) of the keyframes of the first video stream, as the ffprobe
// tool reads them from the file; empty when the tool fails.
std::vector<double> keyframe_times(const std::filesystem::path& path);
// One field of the first video stream as the ffprobe tool shows it, e.g. "stream_side_data=rotation".
std::string probe_field(const std::filesystem::path& path, const std::string& entries);

// Presentation times of the first video stream's packets as the ffprobe tool reads them, in
// ticks of the stream's time base (num / den seconds), sorted.
struct PacketTimes {
    std::int64_t num = 0, den = 1;
    std::vector<std::int64_t> pts;
};
PacketTimes packet_times(const std::filesystem::path& path);

// The average PSNR in dB of the RGB pictures of two videos of the same size, frame by frame, each
// turned into RGB by the ffmpeg tool from its own colour tags (untagged video is taken as BT.601,
// limited range); a negative value when the tool fails. `filter_b` is applied to `b` first.
double rgb_psnr(const std::filesystem::path& a, const std::filesystem::path& b, const std::string& filter_b = "null");

// Starts the platform for this process and joins the multithreaded apartment on this thread.
void ensure_mf_started();

std::u16string wide(const std::filesystem::path& path);

}  // namespace ori::testing
