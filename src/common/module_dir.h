#pragma once
// Where the program's own loadable modules are.
#include <filesystem>

namespace ori {

// The folder holding `file`: `subdir` beside the program first, else `built_dir` (where the build
// put it; may be empty). Empty when neither holds it.
std::filesystem::path find_module_dir(const char* subdir, const char* built_dir, const char* file);

}  // namespace ori
