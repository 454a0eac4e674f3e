// The painting of the web processes, chosen from the machine's GPU.
#include "platform/shell/gtk/render_mode.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace ori::shell::gtk {

namespace {
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
}

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
    return false;
}

bool choose_cpu_painting(const std::filesystem::path& dri_dir) {
    if (std::getenv(kCpuPainting) || has_render_node(dri_dir)) return false;
    return ::setenv(kCpuPainting, "1", 1) == 0;
}

}  // namespace ori::shell::gtk
