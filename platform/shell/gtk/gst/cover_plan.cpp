/*
 * Works out which centred part of a decoded frame stays visible when it covers a window, and
 * copies 32-bit pixels into their upright orientation. plan_cover uses swaps_sides to convert the
 * frame to square display pixels, scales it just enough to cover the window, then maps the visible
 * window back into the frame's own pixels. orient_pixels is independent: it turns or mirrors a
 * whole buffer with one affine index mapping.
 */
#include "platform/shell/gtk/gst/cover_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ori::shell::video {

Orientation orientation_from_tag(std::string_view tag) {
    if (tag == "rotate-90") return Orientation::Rotate90;
    if (tag == "rotate-180") return Orientation::Rotate180;
    if (tag == "rotate-270") return Orientation::Rotate270;
    if (tag == "flip-rotate-0") return Orientation::Flip0;
    if (tag == "flip-rotate-90") return Orientation::Flip90;
    if (tag == "flip-rotate-180") return Orientation::Flip180;
    if (tag == "flip-rotate-270") return Orientation::Flip270;
    return Orientation::Rotate0;
}

bool swaps_sides(Orientation o) {
    return o == Orientation::Rotate90 || o == Orientation::Rotate270 || o == Orientation::Flip90 ||
           o == Orientation::Flip270;
}

CoverPlan plan_cover(int frame_width, int frame_height, int par_n, int par_d, Orientation orientation,
                     int window_width, int window_height) {
    // A zero or negative size would divide by zero below, so it gets the all-zero plan.
    if (frame_width <= 0 || frame_height <= 0 || window_width <= 0 || window_height <= 0) return {};
    // A missing or invalid pixel aspect ratio counts as square pixels.
    const double par = par_n > 0 && par_d > 0 ? static_cast<double>(par_n) / par_d : 1.0;
    const bool swapped = swaps_sides(orientation);
    // The frame as it is shown, in square pixels, before scaling.
    const double shown_w = swapped ? frame_height : frame_width * par;
    const double shown_h = swapped ? frame_width * par : frame_height;
    // The larger ratio makes both sides reach the window. For example, a 1920x1080 frame in a
    // 1000x1000 window gives scale 0.926, so 1080x1080 is seen, cropped at x = 420, y = 0.
    const double scale = std::max(window_width / shown_w, window_height / shown_h);
    const double seen_w = window_width / scale, seen_h = window_height / scale;
    // Back in the frame's own pixels: a quarter turn puts the window's width along its rows.
    const double crop_w = (swapped ? seen_h : seen_w) / par;
    const double crop_h = swapped ? seen_w : seen_h;
    CoverPlan plan;
    plan.orientation = orientation;
    // Rounding can overshoot by a pixel, so the crop is kept inside the frame and at least one
    // pixel wide.
    plan.source.width = std::clamp(static_cast<int>(std::lround(crop_w)), 1, frame_width);
    plan.source.height = std::clamp(static_cast<int>(std::lround(crop_h)), 1, frame_height);
    // Integer halving centres the crop; an odd surplus leaves the extra pixel on the right or
    // bottom.
    plan.source.x = (frame_width - plan.source.width) / 2;
    plan.source.y = (frame_height - plan.source.height) / 2;
    // The crop is scaled in the frame's orientation, and turning happens afterwards.
    plan.scaled_width = swapped ? window_height : window_width;
    plan.scaled_height = swapped ? window_width : window_height;
    return plan;
}

void orient_pixels(const std::uint8_t* src, int src_width, int src_height, int src_stride, std::uint8_t* dst,
                   int dst_stride, Orientation orientation) {
    const bool swapped = swaps_sides(orientation);
    const int out_w = swapped ? src_height : src_width, out_h = swapped ? src_width : src_height;
    // The source pixel of output pixel (x, y) is (ax*x + bx*y + cx, ay*x + by*y + cy).
    int ax = 1, bx = 0, cx = 0, ay = 0, by = 1, cy = 0;
    const int w1 = src_width - 1, h1 = src_height - 1;
    switch (orientation) {
    case Orientation::Rotate0: break;
    // Output (0,0) reads source (0, h1), the bottom-left pixel, which is a clockwise quarter turn.
    case Orientation::Rotate90: ax = 0, bx = 1, cx = 0, ay = -1, by = 0, cy = h1; break;
    case Orientation::Rotate180: ax = -1, bx = 0, cx = w1, ay = 0, by = -1, cy = h1; break;
    case Orientation::Rotate270: ax = 0, bx = -1, cx = w1, ay = 1, by = 0, cy = 0; break;
    case Orientation::Flip0: ax = -1, bx = 0, cx = w1, ay = 0, by = 1, cy = 0; break;
    case Orientation::Flip90: ax = 0, bx = -1, cx = w1, ay = -1, by = 0, cy = h1; break;
    case Orientation::Flip180: ax = 1, bx = 0, cx = 0, ay = 0, by = -1, cy = h1; break;
    case Orientation::Flip270: ax = 0, bx = 1, cx = 0, ay = 1, by = 0, cy = 0; break;
    }
    // Each step right in the output moves the source by (ax, ay) pixels, converted here to bytes
    // at 4 per pixel.
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(ax) * 4 + static_cast<std::ptrdiff_t>(ay) * src_stride;
    // In tiles, so that a quarter turn, which reads the source down its columns, stays in cache.
    constexpr int kTile = 64;
    for (int ty = 0; ty < out_h; ty += kTile)
        for (int tx = 0; tx < out_w; tx += kTile) {
            const int y_end = std::min(ty + kTile, out_h), x_end = std::min(tx + kTile, out_w);
            for (int y = ty; y < y_end; ++y) {
                // This is the source pixel for the first output column of this tile row; step then
                // walks the rest.
                const int sx = ax * tx + bx * y + cx, sy = ay * tx + by * y + cy;
                const std::uint8_t* s = src + static_cast<std::ptrdiff_t>(sy) * src_stride + static_cast<std::ptrdiff_t>(sx) * 4;
                std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(y) * dst_stride + static_cast<std::ptrdiff_t>(tx) * 4;
                for (int x = tx; x < x_end; ++x, s += step, d += 4) std::memcpy(d, s, 4);
            }
        }
}

}  // namespace ori::shell::video
