// Read-out of VRAM, the scaled copy and the native-wide buffers.
#include "gpu/sw_internal.h"
#include "sw_fixture.h"

namespace {

using SwDisplay = SwTest;

// Channels widen so that the ends of the range meet: 31 gives 255, 16 gives 132 (0x84) and 1 gives
// 8. Alpha is FF whether bit 15 is set or not, and red moves from the low five bits to bits 16 to
// 23.
TEST_F(SwDisplay, PixelConversionExpandsFiveBitChannels) {
    EXPECT_EQ(sw_vram_to_argb(0x7FFF), 0xFFFFFFFFu);
    EXPECT_EQ(sw_vram_to_argb(0x8000), 0xFF000000u);
    EXPECT_EQ(sw_vram_to_argb(0x001F), 0xFFFF0000u);
    EXPECT_EQ(sw_vram_to_argb(0x0001), 0xFF080000u);
    EXPECT_EQ(sw_vram_to_argb(rgb(0, 16, 1)), 0xFF008408u);
}

TEST_F(SwDisplay, NativeReadOutWrapsColumnsAndRows) {
    // The column goes in the low five bits and the row in the next five, so a read-out shifted by
    // less than 32 columns or rows shows up as a wrong colour.
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) px(x, y) = static_cast<u16>((x & 31) | (y & 31) << 5);
    std::vector<u32> out(320 * 240, 0);
    ASSERT_EQ(sw_render_display(out.data(), 1280, 1000, 500, 320, 240), 320 * 240);
    auto at = [&](int j, int i) { return out[static_cast<size_t>(i) * 320 + j]; };
    EXPECT_EQ(at(0, 0), sw_vram_to_argb(px(1000, 500)));
    // 1000 + 23 and 500 + 11 are the last column and row of VRAM; one step further, (24, 12), is
    // back at (0, 0).
    EXPECT_EQ(at(23, 11), sw_vram_to_argb(px(1023, 511)));
    EXPECT_EQ(at(24, 12), sw_vram_to_argb(px(0, 0)));
    EXPECT_EQ(at(319, 239), sw_vram_to_argb(px(295, 227)));
    EXPECT_EQ(sw_render_display(out.data(), 1280, 0, 0, 0, 10), 0);
}

TEST_F(SwDisplay, HighResolutionReadOut) {
    px(5, 5) = 0x7FFF;
    std::vector<u32> a(16 * 16), b(16 * 16);
    EXPECT_EQ(sw_render_display_hires(a.data(), 64, 0, 0, 16, 16), 256);
    EXPECT_EQ(sw_render_display(b.data(), 64, 0, 0, 16, 16), 256);
    EXPECT_EQ(a, b);
    sw_set_scale(2);
    // sw_poke also writes the scaled copy, which the direct store through px above does not. Pixel
    // (5, 5) becomes columns 10 and 11 of rows 10 and 11, so row 12 is still black.
    sw_poke(5, 5, 0x001F);
    std::vector<u32> hi(32 * 32);
    EXPECT_EQ(sw_render_display_hires(hi.data(), 128, 0, 0, 16, 16), 1024);
    EXPECT_EQ(hi[10 * 32 + 11], 0xFFFF0000u);
    EXPECT_EQ(hi[12 * 32 + 10], 0xFF000000u);
}

TEST_F(SwDisplay, FourWideBuffersAreCachedUntilTheSurfaceWidthChanges) {
    sw_set_wide_surface(368, 24);
    u16* bufs[4];
    const int keys[4] = {0, 320, 640, 960};
    for (int i = 0; i < 4; ++i) ASSERT_NE(bufs[i] = sw_wide_buffer_for(keys[i]), nullptr);
    EXPECT_EQ(sw_wide_buffer_for(100), nullptr);
    EXPECT_EQ(sw_begin_wide_buffer(100), nullptr);
    EXPECT_EQ(sw_wide_buffer_for(320), bufs[1]);
    // The width is unchanged, so the buffers stay and only the side extra is replaced. A new
    // width, as below, resets the four keys to -1.
    sw_set_wide_surface(368, 30);
    EXPECT_EQ(sw_wide_buffer_for(960), bufs[3]);
    EXPECT_EQ(sw.wide_side_extra, 30);
    sw_set_wide_surface(400, 40);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sw.wide_keys[i], -1);
    EXPECT_EQ(sw_wide_surface_width(), 400);
    std::vector<u32> out(400);
    EXPECT_EQ(sw_render_wide_display(out.data(), 1600, 0, 0, 1), 0);  // unknown key
}

TEST_F(SwDisplay, RowAndSideFillsAndWideReadOut) {
    sw_set_wide_surface(368, 24);
    ASSERT_NE(sw_wide_fill_rows(320, 500, 20, 0x001F), nullptr);
    // Row 511 is row 11 of the read-out. Only its left 24 columns turn green; column 24 and the
    // right edge at 367 keep the red of the row fill.
    sw_wide_fill_sides(320, 511, 1, 0x03E0, 1);
    std::vector<u32> out(368 * 20);
    ASSERT_EQ(sw_render_wide_display(out.data(), 368 * 4, 320, 500, 20), 368 * 20);
    EXPECT_EQ(out[0], 0xFFFF0000u);
    // Rows past 511 repeat row 511, whose left band is green.
    for (int i = 11; i < 20; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i) * 368 + 23], 0xFF00FF00u) << i;
        EXPECT_EQ(out[static_cast<size_t>(i) * 368 + 24], 0xFFFF0000u) << i;
        EXPECT_EQ(out[static_cast<size_t>(i) * 368 + 367], 0xFFFF0000u) << i;
    }
    EXPECT_EQ(out[10 * 368 + 0], 0xFFFF0000u);
}

TEST_F(SwDisplay, FullDumpNeedsRoomForTheWholeBuffer) {
    sw_set_wide_surface(368, 24);
    sw_set_scale(2);  // a scale change forgets the surface's buffers
    EXPECT_EQ(sw_render_wide_display(nullptr, 0, 0, 0, 1), 0);
    sw_set_wide_surface(368, 24);
    sw_wide_fill_rows(0, 0, 1, 0x7FFF);
    // 368 x 2 columns by 512 x 2 rows. With room for one pixel less the dump returns 0 and leaves
    // w and h as they were.
    const int total = 736 * 1024;
    std::vector<u32> out(total);
    int w = -1, h = -1;
    EXPECT_EQ(sw_wide_dump_full(out.data(), total - 1, &w, &h, 0), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(sw_wide_dump_full(out.data(), total, &w, &h, 0), total);
    EXPECT_EQ(w, 736);
    EXPECT_EQ(h, 1024);
    // One native row filled at scale 2 is two rows of the dump, so white ends exactly at 736 * 2.
    EXPECT_EQ(out[736 * 2 - 1], 0xFFFFFFFFu);
    EXPECT_EQ(out[736 * 2], 0xFF000000u);
}

}  // namespace
