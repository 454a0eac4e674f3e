// Where a video frame lands in the window it covers: the page's `object-fit: cover`, with the
// pixel aspect ratio and the orientation tag, and the pixels turned for each tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/shell/gtk/gst/cover_plan.h"

using namespace ori::shell::video;

namespace {

TEST(CoverPlan, CutsEvenlyWhatSticksOutAndScalesToTheWindow) {
    struct Case {
        const char* what;
        int frame_w, frame_h, par_n, par_d;
        Orientation orientation;
        int window_w, window_h;
        Rect source;
        int scaled_w, scaled_h;
    } cases[] = {
        // 16:9 on 21:9 fills the width, cut at top and bottom; on 4:3 fills the height.
        {"16:9 on 21:9", 1920, 1080, 1, 1, Orientation::Rotate0, 2560, 1080, {0, 135, 1920, 810}, 2560, 1080},
        {"16:9 on 4:3", 1920, 1080, 1, 1, Orientation::Rotate0, 1024, 768, {240, 0, 1440, 1080}, 1024, 768},
        {"same aspect", 1280, 800, 1, 1, Orientation::Rotate0, 1280, 800, {0, 0, 1280, 800}, 1280, 800},
        {"smaller frame", 640, 360, 1, 1, Orientation::Rotate0, 1920, 1080, {0, 0, 640, 360}, 1920, 1080},
        // Anamorphic 720x576 at 64:45 shows as 1024x576 (16:9): whole on a 16:9 window.
        {"anamorphic", 720, 576, 64, 45, Orientation::Rotate0, 1920, 1080, {0, 0, 720, 576}, 1920, 1080},
        {"anamorphic on 4:3", 720, 576, 64, 45, Orientation::Rotate0, 1024, 768, {90, 0, 540, 576}, 1024, 768},
        // A portrait phone clip stored as 1920x1080 turned a quarter: 1080x1920 on screen; on a
        // 16:9 window it fills the width and the frame is cut along its rows (x).
        {"quarter turn", 1920, 1080, 1, 1, Orientation::Rotate90, 1920, 1080, {656, 0, 608, 1080}, 1080, 1920},
        {"quarter turn, mirrored", 1920, 1080, 1, 1, Orientation::Flip270, 1920, 1080, {656, 0, 608, 1080}, 1080, 1920},
        {"half turn", 1920, 1080, 1, 1, Orientation::Rotate180, 1024, 768, {240, 0, 1440, 1080}, 1024, 768},
        {"empty window", 1920, 1080, 1, 1, Orientation::Rotate0, 0, 768, {}, 0, 0},
        {"empty frame", 0, 1080, 1, 1, Orientation::Rotate0, 1024, 768, {}, 0, 0},
    };
    for (const Case& c : cases) {
        const CoverPlan plan = plan_cover(c.frame_w, c.frame_h, c.par_n, c.par_d, c.orientation, c.window_w, c.window_h);
        EXPECT_EQ(plan.source, c.source) << c.what << ": " << plan.source.x << "," << plan.source.y << " "
                                         << plan.source.width << "x" << plan.source.height;
        EXPECT_EQ(plan.scaled_width, c.scaled_w) << c.what;
        EXPECT_EQ(plan.scaled_height, c.scaled_h) << c.what;
    }
}

TEST(CoverPlan, OrientationTagsAsGStreamerWritesThem) {
    EXPECT_EQ(orientation_from_tag("rotate-0"), Orientation::Rotate0);
    EXPECT_EQ(orientation_from_tag("rotate-90"), Orientation::Rotate90);
    EXPECT_EQ(orientation_from_tag("rotate-180"), Orientation::Rotate180);
    EXPECT_EQ(orientation_from_tag("rotate-270"), Orientation::Rotate270);
    EXPECT_EQ(orientation_from_tag("flip-rotate-0"), Orientation::Flip0);
    EXPECT_EQ(orientation_from_tag("flip-rotate-90"), Orientation::Flip90);
    EXPECT_EQ(orientation_from_tag("flip-rotate-180"), Orientation::Flip180);
    EXPECT_EQ(orientation_from_tag("flip-rotate-270"), Orientation::Flip270);
    EXPECT_EQ(orientation_from_tag("sideways"), Orientation::Rotate0);
}

// A 3x2 picture of pixels 1..6 (row by row), turned each way, as it must look on screen.
TEST(CoverPlan, PixelsTurnAsTheTagSays) {
    const std::uint32_t picture[] = {1, 2, 3, 4, 5, 6};
    struct Case {
        Orientation orientation;
        int out_w;
        std::vector<std::uint32_t> out;
    } cases[] = {
        {Orientation::Rotate0, 3, {1, 2, 3, 4, 5, 6}},
        {Orientation::Rotate90, 2, {4, 1, 5, 2, 6, 3}},
        {Orientation::Rotate180, 3, {6, 5, 4, 3, 2, 1}},
        {Orientation::Rotate270, 2, {3, 6, 2, 5, 1, 4}},
        {Orientation::Flip0, 3, {3, 2, 1, 6, 5, 4}},
        {Orientation::Flip90, 2, {6, 3, 5, 2, 4, 1}},
        {Orientation::Flip180, 3, {4, 5, 6, 1, 2, 3}},
        {Orientation::Flip270, 2, {1, 4, 2, 5, 3, 6}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> out(6, 0);
        orient_pixels(reinterpret_cast<const std::uint8_t*>(picture), 3, 2, 3 * 4,
                      reinterpret_cast<std::uint8_t*>(out.data()), c.out_w * 4, c.orientation);
        EXPECT_EQ(out, c.out) << static_cast<int>(c.orientation);
    }
}

// Larger than a tile, and with padded rows on both sides: every pixel lands once.
TEST(CoverPlan, TurningCoversEveryPixelAcrossTiles) {
    const int w = 131, h = 70, src_stride = (w + 5) * 4, dst_stride = (h + 3) * 4;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(src_stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = static_cast<std::uint32_t>(y * w + x + 1);
            std::memcpy(&src[static_cast<std::size_t>(y) * src_stride + static_cast<std::size_t>(x) * 4], &v, 4);
        }
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(dst_stride) * w, 0);
    orient_pixels(src.data(), w, h, src_stride, dst.data(), dst_stride, Orientation::Rotate90);
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < h; ++x) {
            std::uint32_t v = 0;
            std::memcpy(&v, &dst[static_cast<std::size_t>(y) * dst_stride + static_cast<std::size_t>(x) * 4], 4);
            // Output (x, y) shows source (y, h-1-x).
            ASSERT_EQ(v, static_cast<std::uint32_t>((h - 1 - x) * w + y + 1)) << x << "," << y;
        }
}

}  // namespace
