// Files of the gallery folder that the program is still writing.
#include <algorithm>
#include <mutex>

#include "src/gallery/gallery.h"

namespace ori {
namespace fs = std::filesystem;

namespace {
std::mutex hidden_mutex;
std::vector<fs::path> hidden_paths;  // lexically normal; one entry per holder
}  // namespace

// Normalised once here, so that the destructor's exact-match search and the parent comparison in
// hidden_gallery_names both see the same text.
HiddenGalleryFile::HiddenGalleryFile(const fs::path& path) : path_(path.lexically_normal()) {
    std::lock_guard lock(hidden_mutex);
    hidden_paths.push_back(path_);
}

HiddenGalleryFile::~HiddenGalleryFile() {
    std::lock_guard lock(hidden_mutex);
    // Erases only the first equal entry, so two holders of one path keep it hidden until both are
    // destroyed.
    if (auto it = std::find(hidden_paths.begin(), hidden_paths.end(), path_); it != hidden_paths.end())
        hidden_paths.erase(it);
}

std::vector<std::string> hidden_gallery_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::lock_guard lock(hidden_mutex);
    if (hidden_paths.empty()) return names;
    // Appending an empty component adds a trailing separator, so "a/b" and "a/b/" normalise alike;
    // each entry's parent is treated the same way below.
    const fs::path normal = (folder / "").lexically_normal();
    for (const fs::path& p : hidden_paths)
        if ((p.parent_path() / "").lexically_normal() == normal) names.push_back(p.filename().native());
    return names;
}

}  // namespace ori
