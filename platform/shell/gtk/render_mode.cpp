// The painting of the web processes, chosen from the machine's GPU.
#include "platform/shell/gtk/render_mode.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/shell/gtk/gst/direct_video.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Sets `variable` to 1 where there is no GPU, unless the user chose already.
bool set_without_gpu(const char* variable, const std::filesystem::path& dri_dir) {
    if (std::getenv(variable) || has_render_node(dri_dir)) return false;
    return ::setenv(variable, "1", 1) == 0;
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
    return false;
}

bool choose_cpu_painting(const std::filesystem::path& dri_dir) { return set_without_gpu(kCpuPainting, dri_dir); }

bool choose_direct_video(const std::filesystem::path& dri_dir) {
    return set_without_gpu(video::kDirectVideoEnv, dri_dir);
}

}  // namespace ori::shell::gtk
