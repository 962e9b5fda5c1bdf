// Software backend state: scale and scaled copy, exact mode, one-shot precise
// vertices and weights, drawing area, and drawing on the scaled and wide targets.
#include "gpu/renderer.h"
#include "gpu/sw_internal.h"
#include "sw_fixture.h"

namespace {

using SwState = SwTest;

// Requests are held to the range 1 to 4 and the clamped value is returned. The order of cases
// matters: -3 follows a scale of 4, so it also shows that going back to 1 drops the copy.
TEST_F(SwState, ScaleIsClampedAndOnlyScalesAboveOneAllocate) {
    struct Case {
        int n, scale, width;
        bool copy;
    } cases[] = {{0, 1, 1024, false}, {1, 1, 1024, false}, {2, 2, 2048, true},
                 {5, 4, 4096, true},  {-3, 1, 1024, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(sw_set_scale(c.n), c.scale) << c.n;
        EXPECT_EQ(sw_get_scale(), c.scale);
        EXPECT_EQ(sw_scaled_vram() != nullptr, c.copy) << c.n;
        EXPECT_EQ(sw.scaled_width, c.width);
        EXPECT_EQ(sw.scaled_height, c.width / 2);
    }
}

TEST_F(SwState, NewScaledCopyIsBlackUntilDrawn) {
    std::fill(vram.begin(), vram.end(), 0x7FFF);
    sw_set_scale(3);
    // The white put straight into VRAM is not carried over to the new copy. The step of 4099 is
    // longer than a row of 3072, so the samples move to another column on each row.
    for (int i = 0; i < 3072 * 1536; i += 4099) ASSERT_EQ(sw_scaled_vram()[i], 0);
    sw_draw_flat_rect(10, 10, 2, 1, 0x001F);
    EXPECT_EQ(spx(30, 30), 0x001F);
    EXPECT_EQ(spx(35, 32), 0x001F);
    EXPECT_EQ(spx(36, 30), 0);
    EXPECT_EQ(spx(30, 33), 0);
}

// The filter request is remembered while exact mode hides it, and shows again as 1 afterwards.
// Precise vertices are dropped instead: the switch stays off after exact mode ends.
TEST_F(SwState, ExactModeHoldsFilterPreciseVerticesAndWeightsOff) {
    sw_set_exact_mode(1);
    EXPECT_EQ(sw_texture_filter(2), 1);
    EXPECT_EQ(sw_get_texture_filter(), 0);
    sw_set_subpixel_vertices(1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(sw.subpixel_on, 0);
    const int before = sw_vertex_w_count();
    sw_set_vertex_w(1, 1.0f, 0.5f, 2.0f);
    EXPECT_EQ(sw.vertex_w_on, 0);
    EXPECT_EQ(sw_vertex_w_count(), before + 1);  // counted in exact mode too
    EXPECT_EQ(sw_set_exact_mode(0), 1);
    EXPECT_EQ(sw_get_texture_filter(), 1);
    EXPECT_EQ(sw.subpixel_on, 0);
    EXPECT_EQ(sw_get_exact_mode(), 0);
    // The fixture's SetUp makes no call that sets the filter, so the test puts it back itself.
    sw_texture_filter(0);
}

TEST_F(SwState, VertexWeightsNeedThreePositiveValuesAndLastOneTriangle) {
    const int before = sw_vertex_w_count();
    sw_set_vertex_w(1, 1.0f, 0.0f, 2.0f);
    EXPECT_EQ(sw.vertex_w_on, 0);
    // A NaN compares false with any number, so it has to be refused like the zero above. Refused
    // sets leave the counter unchanged.
    sw_set_vertex_w(1, 1.0f, __builtin_nanf(""), 2.0f);
    EXPECT_EQ(sw.vertex_w_on, 0);
    EXPECT_EQ(sw_vertex_w_count(), before);
    sw_set_vertex_w(1, 1.0f, 0.5f, 2.0f);
    EXPECT_EQ(sw.vertex_w_on, 1);
    EXPECT_EQ(sw_vertex_w_count(), before + 1);
    // Drawing a triangle uses up the weights, even a flat one that has no texture coordinates to
    // correct.
    sw_draw_flat_triangle(0, 0, 1, 0, 0, 1, 1);
    EXPECT_EQ(sw.vertex_w_on, 0);
}

TEST_F(SwState, DrawAreaIsClampedWithoutOrdering) {
    // Each edge is clamped on its own and top and bottom are not swapped, which leaves top 511
    // below bottom 0.
    sw_set_draw_area(-5, 600, 2000, -1);
    int l, t, r, b;
    sw_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(t, 511);
    EXPECT_EQ(r, 1023);
    EXPECT_EQ(b, 0);
    sw_draw_flat_rect(0, 0, 100, 100, 0x7FFF);  // inverted area: nothing
    EXPECT_EQ(count_nonzero(), 0);
}

// Values are 16.16 fixed point and are multiplied by the scale before rounding: -98304 is -1.5,
// giving -2 at scale 1 and exactly -3 at scale 2. One unit short of a half rounds to 0.
TEST_F(SwState, PreciseValuesRoundHalfAwayFromZero) {
    EXPECT_EQ(sw_round_precise(-98304, 1), -2);
    EXPECT_EQ(sw_round_precise(-98304, 2), -3);
    EXPECT_EQ(sw_round_precise(98304, 1), 2);
    EXPECT_EQ(sw_round_precise(98304, 2), 3);
    EXPECT_EQ(sw_round_precise(0x8000 - 1, 1), 0);
    EXPECT_EQ(sw_round_precise(-0x8000 + 1, 1), 0);
}

TEST_F(SwState, PreciseVerticesDriveOnlyTheScaledTargetForOneTriangle) {
    // At scale 1 the integer vertices are used and the switch still clears.
    sw_set_subpixel_vertices(1, 100 << 16, 100 << 16, 110 << 16, 100 << 16, 100 << 16, 110 << 16);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    EXPECT_EQ(sw.subpixel_on, 0);
    EXPECT_EQ(px(0, 0), 0x7FFF);
    EXPECT_EQ(px(100, 100), 0);
    // At scale 2 the scaled copy takes the precise positions (1.5 -> 3).
    sw_set_scale(2);
    // x 98304 is 1.5, so the scaled edge starts at column 3, where the integer x 1 would start at
    // 2. The native pixel (1, 0) still follows the integer position.
    sw_set_subpixel_vertices(1, 98304, 0, 98304 + (8 << 16), 0, 98304, 8 << 16);
    sw_draw_flat_triangle(1, 0, 9, 0, 1, 8, 0x7FFF);
    EXPECT_EQ(spx(2, 0), 0);
    EXPECT_EQ(spx(3, 0), 0x7FFF);
    EXPECT_EQ(px(1, 0), 0x7FFF);
    // The next triangle is back on integer positions times the scale.
    sw_draw_flat_triangle(1, 20, 9, 20, 1, 28, 0x7FFF);
    EXPECT_EQ(spx(2, 40), 0x7FFF);
}

TEST_F(SwState, ScaledTargetMatchesNativeDrawingBlockForBlock) {
    sw_set_scale(2);
    sw_draw_flat_rect(4, 4, 3, 2, 0x03E0);
    sw_draw_flat_line(20, 3, 23, 4, 0x001F);
    // The 48 by 12 window covers native columns 0 to 23 and rows 0 to 5, which contains both
    // shapes whole.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 48; ++x) ASSERT_EQ(spx(x, y), px(x / 2, y / 2)) << x << "," << y;
}

TEST_F(SwState, WideTargetOffsetsByWindowSideExtraAndKey) {
    sw_set_wide_surface(368, 24);
    ASSERT_NE(sw_begin_wide_buffer(320), nullptr);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    // The drawing area is given in VRAM coordinates, not in columns of the wide buffer; the offset
    // is applied when the wide target is drawn.
    sw_set_draw_area(320, 0, 639, 239);
    sw_draw_flat_rect(330, 10, 2, 1, 0x7C00);
    const u16* wide = sw_wide_buffer_for(320);
    // o = 0 + 24 - 320: x 330 lands on column 34.
    EXPECT_EQ(wide[10 * 368 + 34], 0x7C00);
    EXPECT_EQ(wide[10 * 368 + 35], 0x7C00);
    EXPECT_EQ(wide[10 * 368 + 36], 0);
    EXPECT_EQ(px(330, 10), 0x7C00);
    EXPECT_EQ(gpu_vram_dirty_count(), 1);  // the wide buffer marks no row
    sw_end_wide_buffer();
    sw_draw_flat_rect(340, 10, 1, 1, 0x7C00);
    // After the wide buffer is ended, x 340 would have landed on column 340 + 24 - 320 = 44, which
    // must stay empty.
    EXPECT_EQ(wide[10 * 368 + 44], 0);
    gpu_vram_dirty_set_tracking(0);
}

// The null entries are part of what is pinned here: filling one in changes what the table offers
// and has to be matched in this test.
TEST_F(SwState, TableNamesTheBackendAndLeavesDitherEmpty) {
    const RendererBackendOps* t = sw_backend_ops();
    EXPECT_STREQ(t->name, "software");
    EXPECT_EQ(t->set_dither, nullptr);
    EXPECT_EQ(t->set_vertex_depth, nullptr);
    EXPECT_EQ(t->hd_track, nullptr);
    EXPECT_EQ(t->hd_upload, nullptr);
    EXPECT_NE(t->render_wide_display, nullptr);
    EXPECT_NE(t->set_subpixel_vertices, nullptr);
}

}  // namespace
