// Filter bounds of textured primitives, blending with the mask bits, and the
// wide target's horizontal stretch and whole-width rectangles.
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_internal.h"
#include "gpu/ws.h"
#include "gpu/ws_backdrop.h"
#include "sw_fixture.h"

#include <random>

namespace {

using SwBounds = SwTest;

TEST_F(SwBounds, TriangleBoundsDropTheFarTexelAlongTheGradient) {
    const int xs[3] = {0, 16, 0}, ys[3] = {0, 0, 16}, us[3] = {0, 16, 0}, vs[3] = {5, 5, 5};
    sw_filter_uv_bounds(xs, ys, us, vs);
    EXPECT_EQ(sw.uv_min_u, 0);
    EXPECT_EQ(sw.uv_max_u, 15);
    EXPECT_EQ(sw.uv_min_v, 5);
    EXPECT_EQ(sw.uv_max_v, 5);
    // A range crossing a 256-texel boundary covers the whole page.
    const int wide_u[3] = {250, 262, 250};
    sw_filter_uv_bounds(xs, ys, wide_u, vs);
    EXPECT_EQ(sw.uv_min_u, 0);
    EXPECT_EQ(sw.uv_max_u, 255);
}

// The renderer front records texture-page notes with the same bounds rule;
// both must agree on any non-degenerate triangle without weights.
TEST_F(SwBounds, TriangleBoundsAgreeWithTheFrontsTexelBounds) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pos(-40, 40), tex(0, 300);
    for (int n = 0; n < 5000; ++n) {
        int x[3], y[3], u[3], v[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = pos(rng);
            y[k] = pos(rng);
            u[k] = n % 3 == 0 ? tex(rng) & 0xF0 : tex(rng);
            v[k] = n % 5 == 0 ? u[k] : tex(rng);
        }
        if ((x[1] - x[0]) * (y[2] - y[0]) == (x[2] - x[0]) * (y[1] - y[0])) continue;
        s32 front[4];
        render_triangle_texel_bounds(x, y, u, v, false, front);
        sw_filter_uv_bounds(x, y, u, v);
        ASSERT_EQ(sw.uv_min_u, front[0]) << n;
        ASSERT_EQ(sw.uv_min_v, front[1]) << n;
        ASSERT_EQ(sw.uv_max_u, front[2]) << n;
        ASSERT_EQ(sw.uv_max_v, front[3]) << n;
    }
}

TEST_F(SwBounds, EveryBlendModeWithTheMaskBitSetThenChecked) {
    const struct {
        int mode, result;
    } cases[] = {{0, 12}, {1, 24}, {2, 0}, {3, 15}};
    for (const auto& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        px(0, 0) = px(1, 0) = rgb(12, 12, 12);
        sw_set_semi_transparency(1, c.mode);
        sw_set_mask_bits(1, 0);
        sw_draw_flat_rect(0, 0, 1, 1, rgb(12, 12, 12));
        EXPECT_EQ(px(0, 0), 0x8000 | rgb(c.result, c.result, c.result)) << c.mode;
        sw_set_mask_bits(0, 1);
        sw_draw_flat_rect(0, 0, 2, 1, rgb(31, 31, 31));
        EXPECT_EQ(px(0, 0), 0x8000 | rgb(c.result, c.result, c.result)) << c.mode;
        EXPECT_NE(px(1, 0), rgb(12, 12, 12)) << c.mode;
        sw_set_mask_bits(0, 0);
    }
}

TEST_F(SwBounds, StretchAboutTheNativeCentre) {
    sw_set_wide_surface(368, 24);
    sw_begin_wide_buffer(0);
    EXPECT_EQ(sw_stretch_x(160), 160);
    EXPECT_EQ(sw_stretch_x(0), -24);  // 368 / 320 = 1.15 about x 160
    EXPECT_EQ(sw_stretch_x(320), 344);
    sw_set_backdrop_stretch(1, 50);
    EXPECT_EQ(sw_stretch_x(0), 80);
    EXPECT_EQ(sw_stretch_x(1), 81);  // 80.5 rounds away from zero
    sw_begin_wide_buffer(640);  // the centre follows the key
    EXPECT_EQ(sw_stretch_x(640), 720);
    // The wide path is the widescreen layer's call; with it off nothing stretches.
    EXPECT_FALSE(sw_stretch_applies());
}

// The stretch record: every primitive weighed on the wide target counts; a
// stretched one (the diagnostic selection puts every primitive on the wide
// path) leaves its buffer key, widths, offset and packet address.
TEST_F(SwBounds, TheStretchRecordKeepsTheLastStretchedBackdrop) {
    gpu_ws_backdrop_settings_reset();
    sw_set_wide_surface(368, 24);
    sw_begin_wide_buffer(0);
    EXPECT_FALSE(sw_stretch_applies());
    WsStretchDebug d{};
    gpu_ws_stretch_debug(&d);
    EXPECT_EQ(d.prims, 1u);
    EXPECT_EQ(d.applied, 0u);
    EXPECT_EQ(d.bd_lo, 0u) << "no stretched backdrop yet";

    gpu_ws_set_dbg_selection(7, 0, 0, 0);
    for (u32 source : {0x80120040u, 0x80110000u}) {
        gpu_st.gp0_cmd_source_addr = source;
        EXPECT_TRUE(sw_stretch_applies());
    }
    gpu_ws_stretch_debug(&d);
    EXPECT_EQ(d.prims, 3u);
    EXPECT_EQ(d.applied, 2u);
    EXPECT_EQ(gpu_ws_stretch_applied(), 2u);
    EXPECT_EQ(d.wide_cur, 0u);
    EXPECT_EQ(d.base, 320u);
    EXPECT_EQ(d.wide_w, 368u);
    EXPECT_EQ(d.off, 24);
    EXPECT_EQ(d.bd_lo, 0x80110000u);
    EXPECT_EQ(d.bd_hi, 0x80120040u);
    gpu_ws_set_dbg_selection(0, 0, 0, 0);
    gpu_ws_backdrop_settings_reset();
}

TEST_F(SwBounds, FlatRectangleAcrossTheNativeDisplayFillsTheWholeWideRow) {
    sw_set_scale(2);
    sw_set_wide_surface(368, 24);
    u16* wide = sw_begin_wide_buffer(0);
    ASSERT_NE(wide, nullptr);
    sw_set_draw_area(0, 0, 319, 239);
    sw_draw_flat_rect(0, 10, 320, 1, 0x03E0);
    for (int x : {0, 47, 48, 400, 735}) EXPECT_EQ(wide[20 * 736 + x], 0x03E0) << x;
    EXPECT_EQ(wide[22 * 736], 0);
    // A narrower rectangle is only offset by the side extra.
    sw_draw_flat_rect(0, 30, 319, 1, 0x001F);
    EXPECT_EQ(wide[60 * 736 + 47], 0);
    EXPECT_EQ(wide[60 * 736 + 48], 0x001F);
    EXPECT_EQ(wide[60 * 736 + 48 + 637], 0x001F);
    EXPECT_EQ(wide[60 * 736 + 48 + 638], 0);
}

}  // namespace
