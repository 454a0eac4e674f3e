/*
 * Looks for a file in a folder beside the running executable, then in the build folder, and
 * returns the first that holds it.
 */
#include "src/common/module_dir.h"

#include <system_error>
#include <vector>

namespace ori {

std::filesystem::path find_module_dir(const char* subdir, const char* built_dir, const char* file) {
    std::error_code ec;
    // If the /proc link cannot be read, only built_dir is tried.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::filesystem::path> candidates;
    if (!ec) candidates.push_back(exe.parent_path() / subdir);
    if (built_dir && *built_dir) candidates.emplace_back(built_dir);
    for (const auto& dir : candidates)
        if (std::filesystem::exists(dir / file, ec)) return dir;
    return {};
}

}  // namespace ori
