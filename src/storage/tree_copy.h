#pragma once
// The copy and the deletion of a migration's folders, from one plan made by walking the source.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "src/common/result.h"
#include "src/storage/storage_internal.h"

namespace ori::storage_detail {

// What one walk of a folder found: every entry in walk order, and the regular files' count and
// bytes (as dir_totals counts them).
struct TreePlan {
    std::filesystem::path root;
    std::vector<TreeEntry> entries;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
TreePlan plan_tree(const std::filesystem::path& root);

// Stands for "not a regular file" where an errno is expected.
inline constexpr int kNotRegularFile = -1;
// The cause of a failed copy step for the user: a full disk says so.
std::string copy_error_text(int error);

// Copies the planned tree to `destination` (created with its parents): the folders, then the
// files a few at a time, each replacing a file of its name. `copied` is called with the planned
// size of each file once it is copied, one call at a time. The first failure ends the copy with
// "创建目录 {} 失败: {}", "读取目录 {} 失败: {}" or "复制 {} 失败: {}". On success `copied_bytes` is the
// sum of the copies' own sizes, for the verification.
Status copy_tree(const TreePlan& plan, const std::filesystem::path& destination,
                 const std::function<void(std::uint64_t)>& copied, std::uint64_t& copied_bytes);

// Deletes the planned tree with everything under it; `ec` is the removal's error.
void delete_tree(const TreePlan& plan, std::error_code& ec);

}  // namespace ori::storage_detail
