// The FFmpeg implementation of the Media Foundation shaped layer, a module of its own that the
// program loads at its first use of video (see platform_backend.cpp).
#include <cerrno>

#include <fmt/format.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/mf/ffmpeg/av_common.h"
#include "platform/mf/ffmpeg/ffmpeg_backend.h"

namespace ori::mf::ffmpeg {

Hresult fail_av(Hresult fallback, int error, const std::string& what) {
    Hresult hr = fallback;
    if (error == AVERROR(ENOENT))
        hr = win32::hresult_from_win32(win32::ERROR_FILE_NOT_FOUND);
    else if (error == AVERROR(ENOTDIR))
        hr = win32::hresult_from_win32(win32::ERROR_PATH_NOT_FOUND);
    else if (error == AVERROR(EACCES) || error == AVERROR(EPERM))
        hr = win32::hresult_from_win32(win32::ERROR_ACCESS_DENIED);
    else if (error == AVERROR(ENOSPC))
        hr = win32::hresult_from_win32(112);  // ERROR_DISK_FULL
    else if (error == AVERROR(ENOMEM))
        hr = win32::E_OUTOFMEMORY;
    return fail_with(hr, fmt::format("{}: {}", what, av_error_string(error)));
}

namespace {
class FfmpegBackend final : public Backend {
public:
    Hresult startup(Dword, Dword) override {
        // Damaged files make FFmpeg talk a lot; every problem reaches the caller as an HRESULT.
        av_log_set_level(AV_LOG_QUIET);
        return win32::S_OK;
    }
    Hresult create_source_reader(const std::string& path, const Attributes* attributes,
                                 std::shared_ptr<SourceReader>* reader) override {
        return open_source_reader(path, attributes, reader);
    }
    Hresult create_sink_writer(const std::string& path, const Attributes*,
                               std::shared_ptr<SinkWriter>* writer) override {
        return open_sink_writer(path, writer);
    }
};
}  // namespace

}  // namespace ori::mf::ffmpeg

// The module's one entry (see platform_backend.cpp); the module stays loaded for good.
extern "C" __attribute__((visibility("default"))) ori::mf::Backend* ori_mf_ffmpeg_backend() {
    return new ori::mf::ffmpeg::FfmpegBackend;
}
