// What the target's file system can hold, checked before anything is copied: a gallery on ext4
// may hold files of 4 GiB and more and names with any character but "/", while FAT32 and exFAT
// (USB disks, disks shared with Windows) cannot store them. Found only by copying, such a file
// would end the move after minutes with an error about the wrong cause.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "src/common/utf.h"
#include "src/gallery/gallery.h"
#include "src/storage/tree_copy.h"

namespace ori::storage_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFatLargestFile = 4'294'967'295;  // 4 GiB - 1: FAT's 32-bit file size

struct Limits {
    bool fat_names = false;  // the FAT family's and exFAT's rules for names
    std::uint64_t largest_file = UINT64_MAX;
    std::uint32_t longest_name = 255;  // UTF-16 units
};

std::optional<Limits> limits_of(const std::string& file_system, std::uint32_t longest_name) {
    if (file_system == "FAT32" || file_system == "FAT") return Limits{true, kFatLargestFile, longest_name};
    if (file_system == "exFAT") return Limits{true, UINT64_MAX, longest_name};
    return std::nullopt;
}

// Whether FAT and exFAT can store the name: none of \ / : * ? " < > | and no control character
// (Windows and both formats refuse them), no dot or blank at the end (Windows drops them, so two
// names become one or a file cannot be opened there), well-formed UTF-8 (the disk stores UTF-16),
// and not longer than the disk's longest name.
bool fat_name_ok(const std::string& name, std::uint32_t longest) {
    if (!is_valid_utf8(name)) return false;
    for (const unsigned char c : name)
        if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    return utf8_to_utf16(name).size() <= longest;
}

bool plain_ascii(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The names that the target's driver refuses although the format takes them (a FUSE driver that
// takes no characters beyond ASCII, say): each is created once, empty, in a folder of its own at
// the target, and removed at once. Without such a folder (a target that cannot be written) there
// is nothing to learn here; the copy reports that itself.
std::set<std::string> names_the_driver_refuses(const fs::path& target, const std::set<std::string>& names) {
    std::set<std::string> refused;
    if (names.empty()) return refused;
    std::string probe = (target / ".oriselle-name-check-XXXXXX").string();
    if (!::mkdtemp(probe.data())) return refused;
    const int dir = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        for (const std::string& name : names) {
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                refused.insert(name);
                continue;
            }
            ::close(fd);
            ::unlinkat(dir, name.c_str(), 0);
        }
        ::close(dir);
    }
    ::rmdir(probe.c_str());
    return refused;
}

std::string last_name(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

Status check_target_limits(App app, const fs::path& target, const std::vector<const TreePlan*>& plans) {
    if (!app.volumes) return {};
    std::string file_system, error;
    std::uint32_t longest = 0;
    if (!app.volumes->get_volume_information(app.volumes->drive_root(target), &file_system, &longest, &error))
        return {};  // a file system that cannot be told has no known limits
    const auto limits = limits_of(file_system, longest ? longest : 255);
    if (!limits) return {};

    std::vector<std::string> too_large, bad_names;
    std::vector<std::pair<std::string, std::string>> unusual;  // (name, source path) for the driver
    for (const TreePlan* plan : plans) {
        for (const TreeEntry& entry : plan->entries) {
            if (entry.relative.empty() || (entry.kind != TreeEntry::file && entry.kind != TreeEntry::folder)) continue;
            const std::string source = path_to_lossy_string(plan->root / entry.relative);
            if (entry.kind == TreeEntry::file && entry.size > limits->largest_file) too_large.push_back(source);
            const std::string name = last_name(entry.relative);
            if (!fat_name_ok(name, limits->longest_name))
                bad_names.push_back(source);
            else if (!plain_ascii(name))
                unusual.emplace_back(name, source);
        }
    }
    std::vector<std::string> refused_names;
    if (!unusual.empty()) {
        std::set<std::string> names;
        for (const auto& [name, source] : unusual) names.insert(name);
        const std::set<std::string> refused = names_the_driver_refuses(target, names);
        for (const auto& [name, source] : unusual)
            if (refused.contains(name)) refused_names.push_back(source);
    }
    if (too_large.empty() && bad_names.empty() && refused_names.empty()) return {};

    std::vector<std::string> parts;
    if (!too_large.empty()) {
        std::sort(too_large.begin(), too_large.end());
        parts.push_back(fmt::format("目标磁盘是 {} 格式，单个文件不能超过 {} 字节（4 GiB 减 1 字节），以下 {} 个文件超出：{}",
                                    file_system, limits->largest_file, too_large.size(), names_text(too_large)));
    }
    if (!bad_names.empty()) {
        std::sort(bad_names.begin(), bad_names.end());
        parts.push_back(fmt::format("目标磁盘是 {} 格式，文件名不能含有 \\ / : * ? \" < > | 或控制字符，不能以点或空格结尾，"
                                    "也不能超过 {} 个 UTF-16 字符，以下 {} 个文件名不符合：{}",
                                    file_system, limits->longest_name, bad_names.size(), names_text(bad_names)));
    }
    if (!refused_names.empty()) {
        std::sort(refused_names.begin(), refused_names.end());
        parts.push_back(fmt::format("目标磁盘（{} 格式）的驱动程序不接受以下 {} 个文件名：{}", file_system,
                                    refused_names.size(), names_text(refused_names)));
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "；") + part;
    return fail(text + "。请先移走这些文件或给它们改名，或换用其他格式的磁盘。已中止，原目录未做任何改动");
}

}  // namespace ori::storage_detail
