// Rectangles, lines, fill, copy, pixels, uploads and read-backs of the
// software backend, with wrap-around at the VRAM edges and the scaled copy.
#include "gpu/sw_internal.h"
#include "sw_fixture.h"

#include <algorithm>
#include <numeric>

namespace {

using SwRect = SwTest;

// The 16 columns from 1016 split into 1016 to 1023 and 0 to 7, and the 4 rows from 510 into 510,
// 511, 0 and 1. The total of 64 pixels shows that nothing else was touched.
TEST_F(SwRect, FillWrapsAtTheRightAndBottomEdges) {
    sw_fill(1016, 510, 16, 4, 0x1234);
    for (int y : {510, 511, 0, 1}) {
        EXPECT_EQ(row_mask(y, 1012, 1024), "....########") << y;
        EXPECT_EQ(row_mask(y, 0, 10), "########..") << y;
    }
    EXPECT_EQ(row_mask(2, 0, 10), "..........");
    EXPECT_EQ(count_nonzero(), 64);
}

TEST_F(SwRect, FillIgnoresDrawAreaAndMaskButMaskCheckProtectsItsPixels) {
    sw_set_draw_area(100, 100, 200, 200);
    sw_set_mask_bits(1, 1);
    px(3, 3) = 0x8000;
    // The fill lies outside the drawing area and covers a pixel with bit 15 set while the mask
    // check is on, yet it is written in full.
    sw_fill(0, 0, 16, 8, 0x8421);
    EXPECT_EQ(px(3, 3), 0x8421);
    sw_fill(0, 8, 16, 1, 0x0421);
    EXPECT_EQ(px(0, 8), 0x0421);  // stored as given, no mask bit added
    sw_set_draw_area(0, 0, 1023, 511);
    // Rows 0 to 7 hold 0x8421, whose bit 15 protects them from the rectangle. Row 8 holds 0x0421
    // and is overwritten, and the set-mask rule turns 0x7FFF into 0xFFFF.
    sw_draw_flat_rect(0, 0, 16, 9, 0x7FFF);
    EXPECT_EQ(px(5, 5), 0x8421);
    EXPECT_EQ(px(5, 8), 0xFFFF);
}

// Four pixels are plotted from x 0 to 3, with the step down in y between x 1 and x 2. A line whose
// ends coincide still plots one pixel.
TEST_F(SwRect, LinesPlotBothEndsWithBresenhamSteps) {
    sw_draw_flat_line(0, 0, 3, 1, 0x7FFF);
    EXPECT_EQ(row_mask(0, 0, 5), "##...");
    EXPECT_EQ(row_mask(1, 0, 5), "..##.");
    sw_draw_flat_line(10, 10, 10, 10, 0x7FFF);
    EXPECT_EQ(px(10, 10), 0x7FFF);
    sw_draw_flat_line(20, 7, 17, 4, 0x7FFF);  // a diagonal walked backwards
    for (int k = 0; k < 4; ++k) EXPECT_EQ(px(17 + k, 4 + k), 0x7FFF);
}

TEST_F(SwRect, ShadedLineReachesTheEndColourExactly) {
    sw_draw_shaded_line(0, 0, rgb(0, 31, 0), 4, 0, rgb(31, 0, 0));
    // Each channel moves by 31 * x / 4 cut towards zero, counted from the start colour: at x 1
    // that is 7, so red is 0 + 7 and green 31 - 7 = 24. Rounding the falling channel down instead
    // would give 23.
    const int reds[] = {0, 7, 15, 23, 31};
    const int greens[] = {31, 24, 16, 8, 0};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(ch_r(px(x, 0)), reds[x]) << x;
        EXPECT_EQ(ch_g(px(x, 0)), greens[x]) << x;
    }
}

// Blend mode 1 adds the channels, 1 + 1 = 2 in each, so 0x0421 becomes 0x0842. The right edge of
// the drawing area is inclusive: x 5 is blended and x 6 keeps its old value.
TEST_F(SwRect, SemiTransparentLineBlendsAndHonoursDrawArea) {
    for (int x = 0; x < 8; ++x) px(x, 0) = 0x0421;
    sw_set_semi_transparency(1, 1);
    sw_set_draw_area(0, 0, 5, 511);
    sw_draw_flat_line(0, 0, 7, 0, 0x0421);
    EXPECT_EQ(px(0, 0), 0x0842);
    EXPECT_EQ(px(5, 0), 0x0842);
    EXPECT_EQ(px(6, 0), 0x0421);
}

TEST_F(SwRect, TexturedRectOnTheScaledCopyRepeatsTexels) {
    sw_set_scale(2);
    // These texels are stored only in native VRAM, yet the scaled copy must show them, each as a 2
    // by 2 block. Page 0x108 selects direct 15-bit texels from column 512.
    for (int u = 0; u < 4; ++u) px(512 + u, 0) = static_cast<u16>(u + 1);
    sw_draw_textured_rect(100, 50, 4, 1, 0, 0, 0, 0, 0x108);
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 2; ++y) EXPECT_EQ(spx(200 + x, 100 + y), x / 2 + 1) << x;
    EXPECT_EQ(px(103, 50), 4);
}

// Narrow 4-bit rectangles (a font's glyphs) against the texel rule worked
// out here: the nibble of texel u in word u / 4, through the CLUT, entry 0
// transparent, modulated by (c * m) >> 7 clamped to 31, and nothing written
// past the rectangle. Every width up to nine, from a word's first texel and
// from inside one, raw and modulated, on the AVX2 loops and the baseline.
TEST_F(SwRect, NarrowFourBitRectanglesFollowTheTexelRule) {
    const u16 clut[16] = {0,      0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x8421, 0x1234, 0x4321,
                          0x0C63, 0x56B5, 0x2108, 0xFFFF, 0x0001, 0x7BDE, 0x3DEF, 0x8000};
    // The CLUT sits in row 480, away from the texels and from the drawn area. Entry 0 is the
    // transparent one, while entry 15, 0x8000, is not zero and so must be drawn, as black.
    for (int i = 0; i < 16; ++i) px(i, 480) = clut[i];
    // Four words per row give 16 texels, more than the last one read, u 9. The multiplier varies
    // the nibbles so that neighbouring texels seldom agree.
    for (int v = 0; v < 8; ++v)
        for (int w = 0; w < 4; ++w) px(640 + w, v) = static_cast<u16>(0x9E37 * (v * 4 + w + 1));
    constexpr u16 background = 0x2A55;
    // 128 is unity, so 96 darkens and the other two brighten: a channel of 31 becomes 31 * 96 >> 7
    // = 23, while 31 * 200 >> 7 = 48 is clamped to 31.
    const int m[3] = {96, 200, 248};
    auto expected = [&](int u, int v, bool raw) -> int {
        const int index = (px(640 + u / 4, v) >> (4 * (u % 4))) & 15;
        const u16 t = clut[index];
        // The test for transparency is made on the CLUT colour before modulation, so a texel that
        // modulation darkens to 0 is still written.
        if (t == 0) return background;
        if (raw) return t & 0x7FFF;
        int c[3];
        for (int k = 0; k < 3; ++k) c[k] = std::min(31, ((t >> (5 * k)) & 31) * m[k] >> 7);
        return c[0] | c[1] << 5 | c[2] << 10;
    };
    for (const int avx2 : {1, 0}) {
        sw_set_avx2(avx2);
        for (const bool raw : {false, true}) {
            sw_set_texture_modulation(m[0], m[1], m[2], raw);
            // 0 and 4 start on a word's first texel, 1 starts inside a word. From u 1, width 9
            // reads texels 1 to 9 and so touches three words.
            for (const int u0 : {0, 4, 1}) {
                for (int w = 1; w <= 9; ++w) {
                    SCOPED_TRACE(testing::Message() << "avx2 " << avx2 << " raw " << raw << " u "
                                                    << u0 << " width " << w);
                    // The background is repainted before each draw, with a margin of two columns
                    // on the left, one row above and below, and at least three columns on the
                    // right, to catch stray writes and leftovers of a wider rectangle.
                    for (int y = 49; y <= 53; ++y)
                        for (int x = 98; x < 112; ++x) px(x, y) = background;
                    sw_draw_textured_rect(100, 50, w, 3, u0, 2, 0, 480, 0x000A);
                    for (int y = 49; y <= 53; ++y) {
                        for (int x = 98; x < 112; ++x) {
                            const bool inside = y >= 50 && y < 53 && x >= 100 && x < 100 + w;
                            ASSERT_EQ(px(x, y), inside ? expected(u0 + x - 100, y - 48, raw)
                                                       : background)
                                << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(SwRect, SpanRectanglesScaleAndFlipTheTexture) {
    for (int u = 0; u < 64; ++u) px(512 + u, 0) = static_cast<u16>(u + 1);
    // 64 texels over 32 pixels is a step of two, so pixel j shows texel 2j, which holds 2j + 1.
    sw_draw_textured_rect_span(0, 10, 32, 1, 0, 0, 64, 1, 0, 0, 0x108);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(px(j, 10), 2 * j + 1) << j;
    // u1 below u0: a mirrored sprite.
    sw_draw_textured_rect_span(0, 11, 8, 1, 8, 0, 0, 1, 0, 0, 0x108);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(px(j, 11), 8 - j + 1) << j;
}

TEST_F(SwRect, CopyReadsEachRowBeforeWritingIt) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 4; ++x) px(x, y) = static_cast<u16>(100 + y);
    // Source rows 0 to 9 and destination rows 5 to 14 overlap, and rows are handled from the top
    // down. Buffering the whole rectangle first would give 105 in row 10 where 100 is expected.
    sw_copy(0, 0, 0, 5, 4, 10);
    for (int y = 5; y < 10; ++y) EXPECT_EQ(px(0, y), 100 + y - 5) << y;
    // Rows 10..14 read rows 5..9 after they were written: what rows 0..4 held.
    for (int y = 10; y < 15; ++y) EXPECT_EQ(px(3, y), 100 + y - 10) << y;
    // Overlap within a row is exact.
    for (int x = 0; x < 8; ++x) px(x, 40) = static_cast<u16>(x + 1);
    // Columns 0 to 5 move to 2 to 7. Writing pixel by pixel without reading the row first would
    // repeat the first two values along it.
    sw_copy(0, 40, 2, 40, 6, 1);
    for (int x = 2; x < 8; ++x) EXPECT_EQ(px(x, 40), x - 1);
}

TEST_F(SwRect, CopyWrapsAndAppliesTheMaskBits) {
    px(1020, 510) = 0x0011;
    px(3, 1) = 0x0022;
    px(9, 7) = 0x8000;
    sw_set_mask_bits(1, 1);
    // Offset (7, 3) of the source is (1027, 513), which wraps to (3, 1), and lands on (13, 9).
    // Copied pixels gain bit 15 from the set-mask rule.
    sw_copy(1020, 510, 6, 6, 8, 4);  // source wraps to (3, 1)
    EXPECT_EQ(px(6, 6), 0x8011);
    EXPECT_EQ(px(13, 9), 0x8022);
    EXPECT_EQ(px(9, 7), 0x8000);  // protected destination
    sw_set_mask_bits(0, 0);
    sw_copy(0, 0, 1022, 511, 4, 2);  // destination wraps
    EXPECT_EQ(px(1, 0), 0x0022);  // source (3, 1) lands on row 0 after the wrap
    EXPECT_EQ(px(1022, 511), 0x0000);
}

TEST_F(SwRect, CopyKeepsTheScaledCopyInStep) {
    sw_set_scale(2);
    sw_draw_flat_rect(0, 0, 2, 2, 0x0155);
    sw_set_mask_bits(1, 0);
    // The two destination columns are 1023 and 0, so the scaled blocks lie at columns 2046 to 2047
    // and 0 to 1, over rows 20 to 23. The copied pixels carry the mask bit there as well.
    sw_copy(0, 0, 1023, 10, 2, 2);
    EXPECT_EQ(spx(2046, 20), 0x8155);
    EXPECT_EQ(spx(2047, 23), 0x8155);
    EXPECT_EQ(spx(0, 20), 0x8155);
    EXPECT_EQ(spx(1, 23), 0x8155);
    EXPECT_EQ(spx(2, 20), 0);
}

TEST_F(SwRect, PokeAndReadWrapAndUpdateTheScaledCopy) {
    sw_set_scale(2);
    // 1030 - 1024 = 6 and 515 - 512 = 3; at scale 2 the pixel fills columns 12 and 13 of rows 6
    // and 7.
    sw_poke(1030, 515, 0x2222);
    EXPECT_EQ(px(6, 3), 0x2222);
    EXPECT_EQ(sw_vram_read(1030, 515), 0x2222);
    EXPECT_EQ(spx(12, 6), 0x2222);
    EXPECT_EQ(spx(13, 7), 0x2222);
}

TEST_F(SwRect, UploadsWrapAndScaleWholeVram) {
    std::vector<u16> src(32);
    std::iota(src.begin(), src.end(), 1);
    sw_oversize_upload(1020, 510, 8, 4, src.data());
    EXPECT_EQ(px(1020, 510), 1);
    EXPECT_EQ(px(3, 510), 8);
    // Row 2, column 4 of the source wraps to (0, 0): 2 * 8 + 4 + 1 = 21.
    EXPECT_EQ(px(0, 0), 21);
    EXPECT_EQ(px(3, 1), 32);
    std::vector<u16> back(32);
    sw_vram_transfer_out(1020, 510, 8, 4, back.data());
    EXPECT_EQ(back, src);

    std::vector<u16> image(1024 * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u16>(i * 7);
    sw_set_scale(3);
    sw_oversize_upload(0, 0, 1024, 512, image.data());
    // Steps of 37 and 29 are not multiples of 3, so the samples fall on different positions within
    // the 3 by 3 blocks.
    for (int y = 0; y < 1536; y += 37)
        for (int x = 0; x < 3072; x += 29)
            ASSERT_EQ(spx(x, y), image[(y / 3) * 1024 + x / 3]) << x << "," << y;
    EXPECT_EQ(vram, image);
    // A plain rectangle with the scaled copy present goes block by block.
    sw_oversize_upload(10, 10, 8, 4, src.data());
    EXPECT_EQ(spx(30, 30), 1);
    // The last source pixel goes to (17, 13), whose block ends at column 53 and row 41.
    EXPECT_EQ(spx(53, 41), 32);
}

TEST_F(SwRect, NullAndEmptyTransfersDoNothing) {
    const u16 one = 1;
    sw_oversize_upload(0, 0, 0, 5, &one);
    sw_oversize_upload(0, 0, 1, 1, nullptr);
    sw_vram_transfer_out(0, 0, 1, 1, nullptr);
    sw_fill(0, 0, 0, 10, 1);
    sw_copy(0, 0, 5, 5, 0, 1);
    EXPECT_EQ(count_nonzero(), 0);
    // With no VRAM attached, reads return 0 and the writers must do nothing. The read-out is
    // handed the test's own buffer as its target, so the final count would also show a stray write
    // from there.
    sw_attach_vram(nullptr);
    sw_oversize_upload(0, 0, 1, 1, &one);
    EXPECT_EQ(sw_vram_read(0, 0), 0);
    sw_draw_flat_line(0, 0, 5, 5, 1);
    sw_draw_flat_triangle(0, 0, 5, 0, 0, 5, 1);
    sw_draw_textured_triangle(0, 0, 0, 0, 5, 0, 5, 0, 0, 5, 0, 5, 0, 0, 0);
    sw_draw_textured_rect(0, 0, 4, 4, 0, 0, 0, 0, 0);
    EXPECT_EQ(sw_render_display(reinterpret_cast<u32*>(vram.data()), 16, 0, 0, 2, 2), 0);
    sw_attach_vram(vram.data());
    EXPECT_EQ(count_nonzero(), 0);
}

// A row counts once however many pixels change in it. The fill at row 510 marks 510, 511, 0 and 1,
// the copy marks its three destination rows but not its source, and the line includes both end
// rows.
TEST_F(SwRect, DirtyRowsOfEveryWriter) {
    gpu_vram_dirty_set_tracking(1);
    struct Case {
        const char* what;
        void (*run)();
        int rows;
    } cases[] = {
        {"fill", [] { sw_fill(0, 510, 16, 4, 1); }, 4},
        {"copy", [] { sw_copy(0, 0, 0, 100, 4, 3); }, 3},
        {"poke", [] { sw_poke(0, 300, 1); }, 1},
        {"upload", [] { const u16 p[2] = {1, 2}; sw_oversize_upload(0, 7, 1, 2, p); }, 2},
        {"rect", [] { sw_draw_flat_rect(0, 9, 4, 5, 1); }, 5},
        {"line", [] { sw_draw_flat_line(0, 0, 0, 6, 1); }, 7},
    };
    for (const Case& c : cases) {
        // Cleared before each case, or the rows of the previous writer would be added to the
        // count.
        gpu_vram_dirty_clear();
        c.run();
        EXPECT_EQ(gpu_vram_dirty_count(), c.rows) << c.what;
    }
    gpu_vram_dirty_clear();
    sw_poke(0, 300, 1);
    // The bitmap holds 64 rows per word: row 300 = 4 * 64 + 44.
    EXPECT_EQ(gpu_vram_dirty_bitmap()[4], 1ull << 44);
    gpu_vram_dirty_set_tracking(0);
}

}  // namespace
