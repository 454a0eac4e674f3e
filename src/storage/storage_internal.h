#pragma once
// Pieces shared by the files of the storage module.
#include <filesystem>
#include <string>
#include <system_error>

namespace ori::storage_detail {

// The current file operations (the std::filesystem calls unless a test replaced them).
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

// The path as text, invalid sequences replaced, ASCII letters lower-cased.
std::string folded_path_text(const std::filesystem::path& path);

}  // namespace ori::storage_detail
