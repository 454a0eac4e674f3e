#pragma once
// Where a video frame goes in a window it covers, as the wallpaper page's `object-fit: cover`
// lays it out: scaled, keeping its display aspect ratio (pixel aspect ratio and orientation
// included), until it covers the whole window, what sticks out cut off evenly on both sides.
// Plain arithmetic and pixel copies, so it can be tested without a display.
#include <cstdint>
#include <string_view>

namespace ori::shell::video {

// How a decoded frame is turned to be shown upright: GStreamer's image-orientation tag.
// "flip" is a horizontal mirror applied before the clockwise rotation.
enum class Orientation { Rotate0, Rotate90, Rotate180, Rotate270, Flip0, Flip90, Flip180, Flip270 };

// The tag's text ("rotate-90", "flip-rotate-180", ...); anything else is upright.
Orientation orientation_from_tag(std::string_view tag);
// Quarter turns swap the frame's width and height on screen.
bool swaps_sides(Orientation orientation);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct CoverPlan {
    Rect source;              // the part of the decoded frame that is seen, in its own pixels
    int scaled_width = 0;     // that part scaled, still in the frame's own orientation: the
    int scaled_height = 0;    // window's size, its sides swapped for a quarter turn
    Orientation orientation = Orientation::Rotate0;
};

// The plan for a `frame_width` x `frame_height` frame whose pixels are `par_n`/`par_d` as wide as
// they are high, turned by `orientation`, in a `window_width` x `window_height` window. Empty
// sizes give an empty plan (all zero).
CoverPlan plan_cover(int frame_width, int frame_height, int par_n, int par_d, Orientation orientation,
                     int window_width, int window_height);

// Copies the 32-bit pixels of `src` (`src_width` x `src_height`, rows `src_stride` bytes apart)
// into `dst` turned by `orientation`; `dst` is `src`'s size, its sides swapped for a quarter turn.
void orient_pixels(const std::uint8_t* src, int src_width, int src_height, int src_stride, std::uint8_t* dst,
                   int dst_stride, Orientation orientation);

}  // namespace ori::shell::video
