// The built-in implementation: FFmpeg, in a module of its own loaded at the first use. FFmpeg's
// libraries bring a hundred more shared libraries with them (every codec, filter and device
// library Debian builds it with); linked into the program, each start would load and relocate
// them all before showing anything, for video work that a start mostly never does.
#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/mf/backend.h"
#include "src/common/module_dir.h"

#ifndef ORISELLE_MF_MODULE_DIR
#define ORISELLE_MF_MODULE_DIR ""
#endif

namespace ori::mf {

namespace {

constexpr const char* kModuleFile = "liboriselle-mf-ffmpeg.so";
constexpr Hresult kModuleNotFound = static_cast<Hresult>(0x8007007Eu);  // ERROR_MOD_NOT_FOUND

// Stands in where the module cannot be loaded: every start of the platform fails with why.
class MissingBackend final : public Backend {
public:
    explicit MissingBackend(std::string why) : why_(std::move(why)) {}
    Hresult startup(Dword, Dword) override { return fail_with(kModuleNotFound, why_); }
    Hresult create_source_reader(const std::string&, const Attributes*, std::shared_ptr<SourceReader>*) override {
        return fail_with(kModuleNotFound, why_);
    }
    Hresult create_sink_writer(const std::string&, const Attributes*, std::shared_ptr<SinkWriter>*) override {
        return fail_with(kModuleNotFound, why_);
    }

private:
    std::string why_;
};

}  // namespace

std::shared_ptr<Backend> make_platform_backend() {
    const auto dir = find_module_dir("mf", ORISELLE_MF_MODULE_DIR, kModuleFile);
    if (dir.empty()) return std::make_shared<MissingBackend>(fmt::format("找不到视频处理模块 {}", kModuleFile));
    const std::string path = (dir / kModuleFile).string();
    // Never unloaded: what it made (readers, writers, samples) may outlive any user.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        const char* error = ::dlerror();
        return std::make_shared<MissingBackend>(
            fmt::format("无法加载视频处理模块 {}: {}", path, error ? error : "未知错误"));
    }
    using Entry = Backend* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "ori_mf_ffmpeg_backend"));
    if (!entry) return std::make_shared<MissingBackend>(fmt::format("视频处理模块 {} 不完整", path));
    return std::shared_ptr<Backend>(entry());
}

}  // namespace ori::mf
