#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace ori {

// The keyframe-risk note of an MP4/M4V/MOV file, by reading its box structure; none when fine.
std::optional<std::string> check_keyframe_risk(const std::filesystem::path& path);

}  // namespace ori
