#pragma once
// Shows the frames of a wallpaper video straight in its window, in the web process.
//
// Without a GPU the engine composites every frame of a video on the CPU: the frame is uploaded
// as a texture, the page's layers are drawn with GL on the CPU (llvmpipe), read back and handed
// to the program, which paints it into the window. That costs ten times what decoding does. The
// wallpaper page is one video covering its window, so here the engine's video sink still plays
// the video (clock, preroll, pause, position, the loop), but the frames it renders go to a child
// X window that covers the wallpaper window, scaled and cut as the page's `object-fit: cover`
// lays them out, through MIT-SHM. The engine is given only the frames it needs to know the
// video (the first, a new size), so its compositor stays idle; where this cannot
// be done (no X server or MIT-SHM, another kind of sink or window, an X error), the engine gets
// every frame and paints them itself, as before.
#include <gst/gst.h>

#include <cstdint>
#include <memory>

#include "platform/shell/gtk/gst/direct_video.h"

namespace ori::shell::video {

class Presenter;

// Whether the program asked for it (kDirectVideoEnv).
bool direct_video_wanted();

// Starts showing the frames that the engine's video sink `sink` renders in a child window of the
// X window `parent`. Null when that cannot be done; the engine then paints as before.
std::shared_ptr<Presenter> present_in_window(GstElement* sink, std::uint32_t parent);
// Gives the frames back to the engine and removes the child window.
void stop_presenting(const std::shared_ptr<Presenter>& presenter);

}  // namespace ori::shell::video
