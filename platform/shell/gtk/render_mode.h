#pragma once
// How the web processes paint a page's content. Without a GPU, GL is Mesa's llvmpipe on the
// processor, and the engine's Skia painting through GL runs there too: the wallpaper's video
// then costs more and, on a busy machine, loses frames. The engine's own CPU painting is cheaper
// there, so it is chosen when the machine has no GPU to render with; and the wallpaper's video
// frames skip the engine's compositing altogether there (see gst/video_presenter.h).
#include <filesystem>

namespace ori::shell::gtk {

// Whether `dri_dir` holds a DRM render node (renderD<N>), through which GL reaches a GPU.
bool has_render_node(const std::filesystem::path& dri_dir);

// Before the first web process starts: CPU painting (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1) when
// there is no render node, unless the variable is set already. Answers whether it was set here.
bool choose_cpu_painting(const std::filesystem::path& dri_dir = "/dev/dri");
// The same for the video frames shown in the wallpaper window directly (ORISELLE_DIRECT_VIDEO=1).
bool choose_direct_video(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace ori::shell::gtk
