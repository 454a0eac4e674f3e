#pragma once
// The variable by which the program asks its web processes to show the wallpaper's video frames
// in the window themselves ("1"; see video_presenter.h). It is set where the engine would
// composite them on the CPU.
namespace ori::shell::video {
inline constexpr const char* kDirectVideoEnv = "ORISELLE_DIRECT_VIDEO";
}
