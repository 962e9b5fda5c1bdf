// Triangle rasterization of the software backend: coverage, fill rule,
// interpolation, texel fetch, blending, masking and modulation.
#include "gpu/sw_internal.h"
#include "sw_fixture.h"

#include <cmath>
#include <random>
#include <string>

namespace {

using SwTriangle = SwTest;

TEST_F(SwTriangle, RightTriangleCoversTopLeftAndExcludesBottomRow) {
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, rgb(31, 0, 0));
    EXPECT_EQ(row_mask(0, 0, 6), "####..");
    EXPECT_EQ(row_mask(1, 0, 6), "###...");
    EXPECT_EQ(row_mask(2, 0, 6), "##....");
    EXPECT_EQ(row_mask(3, 0, 6), "#.....");
    EXPECT_EQ(row_mask(4, 0, 6), "......");
    EXPECT_EQ(count_nonzero(), 10);
}

// Fractional slopes, masks worked out by hand: row y covers the pixels x with
// L(y) <= x < R(y), L and R the exact edge positions at the row (so a span
// starts at ceil(L) and ends before ceil(R)), the bottom row left out. Each
// long edge (dx 2 or 4 over 6 rows, slopes the 32.32 steps cannot hold
// exactly) passes a pixel corner at row 3: there the left edge draws its
// pixel and the right edge does not.
TEST_F(SwTriangle, FractionalSlopesCoverThePixelsTheirEdgesEnclose) {
    const struct {
        const char* name;
        int v[6];
        const char* rows[6];
    } cases[] = {
        // Long edge (0,0)-(2,6) on the left: x = y/3, so 1/3 -> 1, 2/3 -> 1,
        // 1 -> 1, 4/3 -> 2, 5/3 -> 2. Right: (0,0)-(8,3), x = 8y/3 (2.67 -> 3,
        // 5.33 -> 6), then (8,3)-(2,6), x = 8 - 2(y - 3).
        {"long edge on the left",
         {0, 0, 2, 6, 8, 3},
         {"............", ".##.........", ".#####......", ".#######....", "..####......", "..##........"}},
        // Long edge (6,0)-(10,6) on the right: x = 6 + 2y/3 (6.67 -> 7, 7.33 ->
        // 8, 8 stays 8, 8.67 -> 9, 9.33 -> 10). Left: (6,0)-(1,3), x = 6 - 5y/3
        // (4.33 -> 5, 2.67 -> 3), then (1,3)-(10,6), x = 1 + 3(y - 3).
        {"long edge on the right",
         {6, 0, 10, 6, 1, 3},
         {"............", ".....##.....", "...#####....", ".#######....", "....#####...", ".......###.."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(vram.begin(), vram.end(), 0);
        sw_draw_flat_triangle(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], rgb(31, 0, 0));
        for (int y = 0; y < 6; ++y) EXPECT_EQ(row_mask(y, 0, 12), c.rows[y]) << "row " << y;
        EXPECT_EQ(row_mask(6, 0, 12), "............") << "the bottom row";
    }
}

// Two triangles of a quad drawn additively: a pixel drawn twice would read 2,
// a gap 0 inside a row's run.
TEST_F(SwTriangle, SharedEdgesNeitherOverlapNorLeaveGaps) {
    const int quads[][8] = {
        {0, 0, 10, 0, 0, 10, 10, 10},
        {3, 1, 17, 4, 2, 14, 15, 12},
        {20, 3, 9, 30, 41, 22, 25, 47},
    };
    for (const auto& q : quads) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_set_semi_transparency(1, 1);
        sw_draw_flat_triangle(q[0], q[1], q[2], q[3], q[4], q[5], rgb(1, 0, 0));
        sw_draw_flat_triangle(q[4], q[5], q[2], q[3], q[6], q[7], rgb(1, 0, 0));
        for (int y = 0; y < 64; ++y) {
            const std::string m = row_mask(y, 0, 64);
            for (int x = 0; x < 64; ++x) ASSERT_LE(px(x, y), 1) << x << "," << y;
            const auto first = m.find('#'), last = m.rfind('#');
            if (first != std::string::npos)
                EXPECT_EQ(m.substr(first, last - first + 1).find('.'), std::string::npos)
                    << "gap in row " << y << ": " << m;
        }
    }
}

// Random convex quads split along a diagonal, drawn additively: no pixel of
// the shared edge is drawn twice, whatever the slopes.
TEST_F(SwTriangle, RandomQuadsNeverDrawTheSharedEdgeTwice) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586), radius(4.0, 60.0);
    sw_set_semi_transparency(1, 1);
    int drawn = 0;
    for (int n = 0; n < 300; ++n) {
        double a[4];
        for (double& v : a) v = angle(rng);
        std::sort(a, a + 4);
        int x[4], y[4];
        for (int k = 0; k < 4; ++k) {
            const double r = radius(rng);
            x[k] = 100 + static_cast<int>(std::lround(r * std::cos(a[k])));
            y[k] = 100 + static_cast<int>(std::lround(r * std::sin(a[k])));
        }
        // Only quads whose diagonal B-D separates A from C (convex ones).
        const auto side = [&](int k) {
            return (x[3] - x[1]) * (y[k] - y[1]) - (y[3] - y[1]) * (x[k] - x[1]);
        };
        if (!((side(0) < 0 && side(2) > 0) || (side(0) > 0 && side(2) < 0))) continue;
        std::fill(vram.begin(), vram.begin() + 200 * 1024, 0);
        // Corners in order A B C D: triangles (A, B, D) and (D, B, C).
        sw_draw_flat_triangle(x[0], y[0], x[1], y[1], x[3], y[3], rgb(1, 0, 0));
        sw_draw_flat_triangle(x[3], y[3], x[1], y[1], x[2], y[2], rgb(1, 0, 0));
        for (int i = 0; i < 200 * 1024; ++i)
            ASSERT_LE(vram[i], 1) << "quad " << n << " at (" << i % 1024 << ", " << i / 1024
                                  << ")";
        ++drawn;
    }
    EXPECT_GT(drawn, 100);
}

// The plain fill of a span and the pixel-by-pixel path under the mask test
// give the same pixels on an unmasked destination.
TEST_F(SwTriangle, MaskCheckOnUnmaskedVramDrawsTheSamePixels) {
    std::vector<u16> plain;
    for (int check = 0; check < 2; ++check) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_set_mask_bits(0, check);
        sw_draw_flat_triangle(3, 7, 90, 40, 20, 99, 0x1234);
        sw_draw_shaded_triangle(50, 2, 0x001F, 120, 60, 0x7C00, 60, 80, 0x03E0);
        sw_draw_flat_rect(5, 100, 70, 9, 0x4321);
        if (check == 0) plain = vram;
    }
    EXPECT_EQ(vram, plain);
    sw_set_mask_bits(0, 0);
}

TEST_F(SwTriangle, DegenerateTrianglesDrawNothing) {
    sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);  // one row
    sw_draw_shaded_triangle(0, 5, 0x7FFF, 10, 5, 0x7FFF, 20, 5, 0x7FFF);
    px(1, 1) = 0x7FFF;  // a texture that would be drawn
    sw_draw_textured_triangle(0, 0, 0, 0, 5, 5, 1, 1, 10, 10, 2, 2, 0, 0, 0x100);  // collinear
    px(1, 1) = 0;
    EXPECT_EQ(count_nonzero(), 0);
}

// Span width 23 and a red difference of 23: single-precision interpolation
// truncates 7/23 x 23 to 6 (and 14/23 x 23 to 13), not to the exact 7 and 14.
TEST_F(SwTriangle, ShadedSpanUsesSinglePrecisionTruncation) {
    sw_draw_shaded_triangle(0, 0, rgb(0, 0, 0), 23, 0, rgb(23, 0, 0), 0, 2, rgb(0, 0, 0));
    for (int x = 0; x < 23; ++x) {
        const int expected = x == 7 ? 6 : x == 14 ? 13 : x;
        EXPECT_EQ(ch_r(px(x, 0)), expected) << x;
    }
    EXPECT_EQ(px(23, 0), 0);
}

TEST_F(SwTriangle, TextureWindowAndPageAddressing) {
    // 15-bit: window masks 0x1F/0x1F with offsets 0 fold u = 37 to 5.
    px(5, 0) = 0x1234;
    px(37, 0) = 0x4321;
    sw_set_texture_window(0x1F | 0x1F << 5);
    EXPECT_EQ(sw_fetch_texel(37, 0, 0x100, 0, 0), 0x1234);
    sw_set_texture_window(0);
    EXPECT_EQ(sw_fetch_texel(37, 0, 0x100, 0, 0), 0x4321);
    // 4-bit at page x 1: u = 13 reads column 64 + 3, nibble 1.
    px(67, 0) = 0x00A0;
    px(100 + 10, 300) = 0x2345;
    EXPECT_EQ(sw_fetch_texel(13, 0, 0x001, 100, 300), 0x2345);
    // 8-bit at page (2, 256): u = 9 reads column 128 + 4, high byte.
    px(132, 256 + 7) = 0x3300;
    px(200 + 0x33, 10) = 0x0F0F;
    EXPECT_EQ(sw_fetch_texel(9, 7, 0x092, 200, 10), 0x0F0F);
    // CLUT columns wrap at 1024 and rows at 512.
    px(3, 5) = 0x0777;
    px(64, 0) = 0x0005;
    EXPECT_EQ(sw_fetch_texel(0, 0, 0x001, 1022, 512 + 5), 0x0777);
}

TEST_F(SwTriangle, BlendModes) {
    struct Case {
        int mode, back, front, result;
    } cases[] = {
        {0, 31, 30, 30}, {1, 20, 15, 31}, {1, 3, 4, 7}, {2, 10, 12, 0},
        {2, 12, 10, 2},  {3, 30, 8, 31},  {3, 10, 8, 12},
    };
    for (const Case& c : cases) {
        const u16 out = sw_blend(rgb(c.back, c.back, c.back), rgb(c.front, 0, c.front), c.mode);
        EXPECT_EQ(ch_r(out), c.result) << "mode " << c.mode;
        EXPECT_EQ(ch_b(out), c.result) << "mode " << c.mode;
    }
}

TEST_F(SwTriangle, MaskCheckProtectsAndMaskSetMarks) {
    px(1, 1) = 0x8000;
    px(2, 1) = 0x0001;
    sw_set_mask_bits(0, 1);
    sw_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x7FFF);
    EXPECT_EQ(px(1, 1), 0x8000);
    EXPECT_EQ(px(2, 1), 0x7FFF);
    // A raw texel 0x7FFF stored with mask set becomes 0xFFFF; the texel's own
    // bit 15 is never kept.
    std::fill(vram.begin(), vram.end(), 0);
    px(0, 100) = 0x7FFF;
    px(1, 100) = 0x8421;
    sw_set_mask_bits(1, 0);
    sw_set_texture_modulation(128, 128, 128, 1);
    sw_draw_textured_triangle(0, 0, 0, 100, 1, 0, 1, 100, 0, 1, 0, 101, 0, 0, 0x100);
    EXPECT_EQ(px(0, 0), 0xFFFF);
    sw_set_mask_bits(0, 0);
    sw_draw_textured_rect(10, 0, 2, 1, 0, 100, 0, 0, 0x100);
    EXPECT_EQ(px(10, 0), 0x7FFF);
    EXPECT_EQ(px(11, 0), 0x0421);
}

TEST_F(SwTriangle, ModulationAndTransparentTexels) {
    px(0, 100) = rgb(31, 31, 16);
    px(1, 100) = 0x0000;  // transparent
    px(2, 100) = 0x8000;  // opaque black
    px(10, 20) = 0x1234;  // destination under the transparent texel
    px(11, 20) = 0x1111;
    sw_set_texture_modulation(255, 64, 128, 0);  // 5-bit 31, 8, 16
    sw_draw_textured_rect(9, 20, 3, 1, 0, 100, 0, 0, 0x100);
    EXPECT_EQ(px(9, 20), rgb(31, 15, 16));
    EXPECT_EQ(px(10, 20), 0x1234);
    EXPECT_EQ(px(11, 20), 0x0000);  // 0x8000 drawn, bit 15 not kept
}

// A row that samples its own left neighbour (15-bit page at the origin,
// u = x - 1) must read each texel after the pixel before it was written: the
// first texel smears along the row, for triangles, flat and shaded, and sprites.
TEST_F(SwTriangle, TexelsReadAfterTheSameRowsEarlierWrites) {
    enum Kind { FLAT, SHADED, SPRITE };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"flat", FLAT}, {"shaded", SHADED}, {"sprite", SPRITE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(vram.begin(), vram.end(), 0);
        for (int x = 0; x < 40; ++x) px(x, 0) = static_cast<u16>(0x0100 + x);
        sw_set_texture_modulation(128, 128, 128, 1);
        switch (c.kind) {
        case FLAT:
            sw_draw_textured_triangle(1, 0, 0, 0, 33, 0, 32, 0, 1, 4, 0, 4, 0, 0, 0x100);
            break;
        case SHADED:
            sw_draw_textured_shaded_triangle(1, 0, 0, 0, 0x808080, 33, 0, 32, 0, 0x808080, 1, 4, 0,
                                             4, 0x808080, 0, 0, 0x100, 1);
            break;
        case SPRITE: sw_draw_textured_rect(1, 0, 32, 1, 0, 0, 0, 0, 0x100); break;
        }
        for (int x = 1; x < 33; ++x) ASSERT_EQ(px(x, 0), 0x0100) << x;
        EXPECT_EQ(px(33, 0), 0x0100 + 33);
    }
}

TEST_F(SwTriangle, DrawnClutsWrapAtColumn1024) {
    // A CLUT entry lies at column (clut x + index) & 1023 of the CLUT row;
    // the next row's entry is what an unwrapped read would find.
    const struct {
        const char* name;
        u16 texpage, word, clut_x;
        int column;
    } cases[] = {
        {"4-bit", 0x000, 0x5555, 1020, 1},   // index 5
        {"8-bit", 0x080, 0x2020, 1008, 16},  // index 0x20
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(vram.begin(), vram.end(), 0);
        px(0, 0) = px(1, 0) = c.word;
        px(c.column, 100) = 0x1234;
        px(c.column, 101) = 0x0BAD;
        sw_set_texture_modulation(128, 128, 128, 1);
        sw_draw_textured_triangle(200, 200, 0, 0, 204, 200, 3, 0, 200, 204, 0, 3, c.clut_x, 100,
                                  c.texpage);
        sw_draw_textured_rect(300, 200, 4, 1, 0, 0, c.clut_x, 100, c.texpage);
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(px(200 + x, 200), 0x1234) << x;
            EXPECT_EQ(px(300 + x, 200), 0x1234) << x;
        }
    }
}

TEST_F(SwTriangle, SemiTransparencyOfTexturedPixelsFollowsTexelBit15) {
    px(0, 100) = 0x8000 | rgb(10, 10, 10);
    px(1, 100) = rgb(10, 10, 10);
    px(5, 5) = px(6, 5) = rgb(4, 4, 4);
    sw_set_semi_transparency(1, 1);
    sw_set_texture_modulation(128, 128, 128, 0);
    sw_draw_textured_rect(5, 5, 2, 1, 0, 100, 0, 0, 0x100);
    EXPECT_EQ(px(5, 5), rgb(14, 14, 14));
    EXPECT_EQ(px(6, 5), rgb(10, 10, 10));
}

TEST_F(SwTriangle, TexturedShadedTriangleReducesItsVertexColours) {
    px(0, 100) = rgb(31, 31, 31);
    px(1, 100) = rgb(31, 31, 31);
    // 0x80 per channel = 16 (neutral) on every vertex; 0x404040 = 8 (half).
    sw_draw_textured_shaded_triangle(0, 0, 0, 100, 0x808080, 4, 0, 1, 100, 0x808080, 0, 4, 0, 100,
                                     0x808080, 0, 0, 0x100, 0);
    EXPECT_EQ(px(0, 0), rgb(31, 31, 31));
    sw_draw_textured_shaded_triangle(10, 0, 0, 100, 0x404040, 14, 0, 1, 100, 0x404040, 10, 4, 0,
                                     100, 0x404040, 0, 0, 0x100, 0);
    EXPECT_EQ(px(10, 0), rgb(15, 15, 15));
    // raw comes from the argument, not from the modulation state.
    sw_draw_textured_shaded_triangle(20, 0, 0, 100, 0x404040, 24, 0, 1, 100, 0x404040, 20, 4, 0,
                                     100, 0x404040, 0, 0, 0x100, 1);
    EXPECT_EQ(px(20, 0), rgb(31, 31, 31));
}

TEST_F(SwTriangle, FilterAtTexelCentreReturnsTheBaseTexel) {
    px(10, 0) = rgb(20, 4, 8);
    px(9, 0) = px(11, 0) = px(10, 1) = px(9, 1) = px(11, 1) = rgb(0, 31, 0);
    sw_texture_filter(1);
    sw_set_uv_bounds(0, 255, 0, 255);
    EXPECT_EQ(sw_fetch_texel_filtered(10.5f, 0.5f, 0x100, 0, 0), rgb(20, 4, 8));
    // Halfway between two texels: equal weights, bit 15 from the majority.
    px(12, 0) = 0x8000 | rgb(0, 0, 0);
    px(13, 0) = rgb(31, 0, 0);
    px(12, 1) = px(13, 1) = rgb(31, 0, 0);
    const u16 mixed = sw_fetch_texel_filtered(13.0f, 0.5f, 0x100, 0, 0);
    EXPECT_EQ(ch_r(mixed), 15);
    EXPECT_TRUE(mixed & 0x8000);
    sw_texture_filter(0);
}

TEST_F(SwTriangle, UnitWeightsGiveThePlainTexturePositions) {
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) px(512 + u, v) = rgb(u, v, 1);
    const u16 page = 0x108;  // 15-bit page at x 512
    sw_draw_textured_triangle(3, 40, 0, 0, 60, 47, 31, 5, 20, 90, 7, 31, 0, 0, page);
    std::vector<u16> plain(vram.begin() + 40 * 1024, vram.begin() + 100 * 1024);
    std::fill(vram.begin() + 40 * 1024, vram.begin() + 100 * 1024, 0);
    sw_set_vertex_w(1, 1.0f, 1.0f, 1.0f);
    sw_draw_textured_triangle(3, 40, 0, 0, 60, 47, 31, 5, 20, 90, 7, 31, 0, 0, page);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), vram.begin() + 40 * 1024));
    EXPECT_NE(std::count(plain.begin(), plain.end(), 0), static_cast<long>(plain.size()));
}

TEST_F(SwTriangle, PerspectiveWeightsBendTheMapping) {
    for (int u = 0; u < 64; ++u) px(512 + u, 0) = rgb(u & 31, u >> 5, 1);
    const u16 page = 0x108;
    sw_set_vertex_w(1, 1.0f, 4.0f, 1.0f);
    sw_draw_textured_triangle(0, 10, 0, 0, 64, 10, 63, 0, 0, 11, 0, 0, 0, 0, page);
    // u x w interpolates to 32 x 4 / 2.5 at the span's middle, not 32.
    const u16 mid = px(32, 10);
    EXPECT_GT(ch_r(mid) + 32 * ch_g(mid), 40);
    // The weights were used once.
    std::fill(vram.begin(), vram.begin() + 20 * 1024, 0);
    for (int u = 0; u < 64; ++u) px(512 + u, 0) = rgb(u & 31, u >> 5, 1);
    sw_draw_textured_triangle(0, 10, 0, 0, 64, 10, 63, 0, 0, 11, 0, 0, 0, 0, page);
    EXPECT_EQ(ch_r(px(32, 10)) + 32 * ch_g(px(32, 10)), 31);
}

TEST_F(SwTriangle, ClipsToDrawingAreaAndMarksDirtyRows) {
    sw_set_draw_area(2, 3, 5, 6);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_draw_flat_triangle(-20, -20, 40, -20, -20, 40, 0x7FFF);
    for (int y = 0; y < 10; ++y)
        EXPECT_EQ(row_mask(y, 0, 8), y >= 3 && y <= 6 ? "..####.." : "........") << y;
    EXPECT_EQ(gpu_vram_dirty_count(), 4);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[0], 0x78u);
    gpu_vram_dirty_set_tracking(0);
}

}  // namespace
