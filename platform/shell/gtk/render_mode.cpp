// The painting of the web processes, chosen from the machine's GPU.
#include "platform/shell/gtk/render_mode.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/shell/gtk/gst/direct_video.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// Parallel arrays: `choose_without_gl` sets `kWithoutGl[i]` to `kWithoutGlValues[i]`.
constexpr const char* kWithoutGl[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"};
constexpr const char* kWithoutGlValues[] = {"disable", "1", "1"};

// Function-local statics are created on first use.
std::mutex& set_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<SetVariable>& set_list() {
    static std::vector<SetVariable> list;
    return list;
}

// Remembers the value before the first change of `name`.
void remember(const char* name) {
    // Only the first change of a name is recorded. If A was unset and is then set to "1" and later
    // to "2", the entry still says unset, so programs launched later get the user's state back.
    std::lock_guard lock(set_mutex());
    for (const auto& each : set_list())
        if (each.name == name) return;
    const char* before = std::getenv(name);
    set_list().push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
}

// Sets `variable` to 1 where there is no GPU, unless the user chose already.
bool set_without_gpu(const char* variable, const std::filesystem::path& dri_dir) {
    // Any value already present counts as a choice, including one set earlier by this process, so
    // a second call changes nothing.
    if (std::getenv(variable) || has_render_node(dri_dir)) return false;
    set_for_web_processes(variable, "1");
    return true;
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    // A failure to open or read the directory (no /dev/dri at all) ends the scan with false, which
    // is taken as no GPU.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
    return false;
}

bool choose_cpu_painting(const std::filesystem::path& dri_dir) { return set_without_gpu(kCpuPainting, dri_dir); }

bool choose_direct_video(const std::filesystem::path& dri_dir) {
    return set_without_gpu(video::kDirectVideoEnv, dri_dir);
}

bool choose_without_gl(const std::filesystem::path& dri_dir) {
    const char* direct = std::getenv(video::kDirectVideoEnv);
    // Needs exactly "1", whether `choose_direct_video` set it or the user did; a render node also
    // rules it out.
    if (!direct || std::string_view(direct) != "1" || has_render_node(dri_dir)) return false;
    // If even one of the three is set already, none is touched, so the three change only together.
    for (const char* name : kWithoutGl)
        if (std::getenv(name)) return false;
    for (std::size_t i = 0; i < std::size(kWithoutGl); ++i) set_for_web_processes(kWithoutGl[i], kWithoutGlValues[i]);
    return true;
}

RenderingChoice choose_rendering() {
    // The static is initialised once, even with concurrent callers. The order matters:
    // `choose_without_gl` reads the variable that `choose_direct_video` may have just set.
    static const RenderingChoice choice = [] {
        RenderingChoice c;
        c.cpu_painting = choose_cpu_painting();
        c.direct_video = choose_direct_video();
        c.without_gl = choose_without_gl();
        return c;
    }();
    return choice;
}

void set_for_web_processes(const char* name, const std::string& value) {
    // Runs before `setenv`, so the value before the change is still readable.
    remember(name);
    ::setenv(name, value.c_str(), 1);
}

void prepend_for_web_processes(const char* name, const std::string& value, char separator) {
    const char* old = std::getenv(name);
    std::string current = old ? old : "";
    // Wrapping both sides in the separator matches whole entries only. For "a:bc" with value "b",
    // ":b:" is not found in ":a:bc:", so the result is "b:a:bc". With value "bc" the variable is
    // left unchanged.
    std::string wrapped = std::string(1, separator) + current + separator;
    if (wrapped.find(std::string(1, separator) + value + separator) != std::string::npos) return;
    // An empty or unset variable becomes just the value, with no trailing separator.
    set_for_web_processes(name, current.empty() ? value : value + separator + current);
}

std::vector<SetVariable> variables_set_for_web_processes() {
    // Returns a copy taken under the lock, so callers iterate without holding it.
    std::lock_guard lock(set_mutex());
    return set_list();
}

GAppLaunchContext* launch_context_for_others(GAppLaunchContext* context) {
    if (!context) context = g_app_launch_context_new();
    for (const auto& each : variables_set_for_web_processes()) {
        // Each variable is restored to its earlier value, or unset if it had none. This touches
        // only the launch context, not this process's environment.
        if (each.before) g_app_launch_context_setenv(context, each.name.c_str(), each.before->c_str());
        else g_app_launch_context_unsetenv(context, each.name.c_str());
    }
    return context;
}

}  // namespace ori::shell::gtk
