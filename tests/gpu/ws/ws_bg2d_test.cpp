// Background-layer entries of compiled code: the per-layer layout clamp to
// the map span and the column, x, extension and limit answers built on it.
#include "ws_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

struct ClampCase {
    const char* what;
    int e, s, p0, p1;
    bool anchored;
    s32 in[5];
    s32 out[5];
};

// Base width 320 throughout.
const ClampCase kClamp[] = {
    {"inside: unchanged", 32, 100, 0, 3, false, {32, 32, 0, 0, 0}, {32, 32, 0, 0, 0}},
    {"near the left edge", 32, 10, 0, 3, false, {32, 32, 0, 0, 0}, {10, 54, -22, 0, 0}},
    {"at the left edge", 32, 0, 0, 3, false, {32, 32, 0, 0, 0}, {0, 64, -32, 0, 0}},
    {"near the right edge", 32, 690, 0, 3, false, {32, 32, 0, 0, 0}, {50, 14, 18, 0, 0}},
    {"view shift kept inside", 32, 100, 0, 3, false, {20, 44, -12, 0, 0}, {20, 44, -12, 0, 0}},
    {"span exactly w'", 96, 300, 1, 2, false, {96, 96, 0, 0, 0}, {44, 148, -52, 0, 0}},
    {"narrow, anchored", 32, 300, 1, 1, true, {32, 32, 0, 0, 0}, {44, 0, 76, 64, 64}},
    {"narrow, anchored, left of span", 32, 200, 1, 1, true, {32, 32, 0, 0, 0},
     {0, 0, -24, 64, 64}},
    {"narrow, anchored, at the span start", 33, 256, 1, 1, true, {33, 33, 0, 0, 0},
     {0, 0, 32, 65, 65}},
    {"narrow, not anchored", 32, 300, 1, 1, false, {32, 32, 0, 0, 0}, {32, 32, 0, 0, 0}},
    {"reversed pages, anchored", 32, 300, 2, 1, true, {32, 32, 0, 0, 0}, {32, 32, 0, 0, 0}},
    {"view outside a wide span", 32, 900, 0, 3, true, {32, 32, 0, 0, 0}, {32, 32, 0, 0, 0}},
};

TEST(WsBg2dLayout, ClampTable) {
    for (const ClampCase& c : kClamp) {
        s32 l[5];
        std::copy(std::begin(c.in), std::end(c.in), l);
        gpu_ws_bg2d_clamp_layout(l, 320, c.e, c.s, c.p0, c.p1, c.anchored);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(l[k], c.out[k]) << c.what << " field " << k;
    }
}

class WsBg2dEntries : public WsTest {
protected:
    static constexpr u32 kLayer = 0x80100000u;
    static void layer(u32 a, s16 sx, u8 p0, u8 p1, u8 flags) {
        mem_write16(a + 10, static_cast<u16>(sx));
        mem_write8(a + 77, p0);
        mem_write8(a + 78, p1);
        mem_write8(a + 82, flags);
    }
};

TEST_F(WsBg2dEntries, NoLayoutMeansNoShift) {
    EXPECT_EQ(gpu_ws_bg2d_left_cols(), 0);
    EXPECT_EQ(gpu_ws_bg2d_shift_col(5, 0), 5);
    EXPECT_EQ(gpu_ws_bg2d_shift_x(10), 10);
    EXPECT_EQ(gpu_ws_bg2d_right_ext(), 0);
    EXPECT_FALSE(gpu_ws_bg2d_over_limit(5000));
}

TEST_F(WsBg2dEntries, AnswersFollowTheLayerLayout) {
    gpu_ws_set_full_2d(true);
    native_wide_169();  // 53 extra pixels per side on a 320 display
    struct Case {
        u32 addr;
        s16 sx;
        u8 flags;
        int left_cols, col_2, col_2_masked, x_10, right_ext;
    };
    const Case cases[] = {
        {kLayer, 100, 0x80, 4, 62, 14, -54, 64},         // inside the span: 53 / 53
        {kLayer + 84, 10, 0x80, 1, 1, 1, -6, 96},        // left clamped to 10, right 96
        {kLayer + 168, 10, 0x00, 4, 62, 14, -54, 64},    // inactive: the view layout
        {kLayer + 252, 700, 0x80, 7, 59, 11, -102, 16},  // right edge: left 102, right 4
    };
    for (const Case& c : cases) {
        layer(c.addr, c.sx, 0, 3, c.flags);
        gpu_ws_bg2d_begin(c.addr);
        EXPECT_EQ(gpu_ws_bg2d_left_cols(), c.left_cols) << c.sx;
        EXPECT_EQ(gpu_ws_bg2d_shift_col(2, 0), c.col_2) << c.sx;
        EXPECT_EQ(gpu_ws_bg2d_shift_col(2, 15), c.col_2_masked) << c.sx;
        EXPECT_EQ(gpu_ws_bg2d_shift_x(10), c.x_10) << c.sx;
        EXPECT_EQ(gpu_ws_bg2d_right_ext(), c.right_ext) << c.sx;
        EXPECT_FALSE(gpu_ws_bg2d_over_limit(999));
        EXPECT_TRUE(gpu_ws_bg2d_over_limit(1000));
    }
    // Back to the first layer: its layout stays for the frame even though
    // the record moved, and is taken afresh on the next frame.
    layer(kLayer, 10, 0, 3, 0x80);
    gpu_ws_bg2d_begin(kLayer);
    EXPECT_EQ(gpu_ws_bg2d_left_cols(), 4);
    frame_counter += 1;
    gpu_ws_bg2d_begin(kLayer);
    EXPECT_EQ(gpu_ws_bg2d_left_cols(), 1);
}

}  // namespace
