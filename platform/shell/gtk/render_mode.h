#pragma once
// How the web processes paint a page's content, chosen from the machine's GPU before GTK and the
// first web process start. Without a GPU, GL is Mesa's llvmpipe on the processor:
//   - the engine's own CPU painting is cheaper than its Skia painting through GL
//     (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1);
//   - the wallpaper's video frames skip the engine's compositing and go to the window directly
//     (ORISELLE_DIRECT_VIDEO=1, see gst/video_presenter.h);
//   - with that, nothing needs GL: the toolkit and the pages do without it and without
//     compositing (GDK_GL=disable, WEBKIT_DISABLE_DMABUF_RENDERER=1,
//     WEBKIT_DISABLE_COMPOSITING_MODE=1). The engine still opens an EGL display in this process
//     and in each web process (Mesa's software driver, LLVM with it), but draws nothing with it.
// A variable the user set is left as it is; the last three are set only together.
#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ori::shell::gtk {

// Whether `dri_dir` holds a DRM render node (renderD<N>), through which GL reaches a GPU.
bool has_render_node(const std::filesystem::path& dri_dir);

// Each answers whether it set its variables here.
bool choose_cpu_painting(const std::filesystem::path& dri_dir = "/dev/dri");
bool choose_direct_video(const std::filesystem::path& dri_dir = "/dev/dri");
// Only where the wallpaper's frames go to the window directly (ORISELLE_DIRECT_VIDEO=1).
bool choose_without_gl(const std::filesystem::path& dri_dir = "/dev/dri");

struct RenderingChoice {
    bool cpu_painting = false;
    bool direct_video = false;
    bool without_gl = false;
};
// All three, once per process (later calls answer the first call's choice).
RenderingChoice choose_rendering();

// Variables this process sets for its web processes, remembered with their values before, so
// that the programs it opens (a browser, a file manager) start with the user's environment.
void set_for_web_processes(const char* name, const std::string& value);
// Prepends `value` to a colon- or comma-separated variable unless it is there already.
void prepend_for_web_processes(const char* name, const std::string& value, char separator);
struct SetVariable {
    std::string name;
    std::optional<std::string> before;  // none: it was not set
};
std::vector<SetVariable> variables_set_for_web_processes();
// `context` (a new one when null) with those variables as they were before.
GAppLaunchContext* launch_context_for_others(GAppLaunchContext* context = nullptr);

}  // namespace ori::shell::gtk
