// Display area from the display registers, displayed pixels, 24-bit rows,
// movie-upload edges and the display colour models.
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Sets the display up through GP1 writes and checks the area, pixels and colours that result. The
// registers give a DisplayArea, which the pixel and row readers use to find their place in VRAM;
// some tests build one by hand to reach the edges. Screen modes turn 15-bit colours into RGB
// through a lookup table, and PSX_SCREEN can override the configured mode. The movie tests also
// set fields of the shared gpu_st directly. SetUp and TearDown reset the screen mode and clear the
// variable, so that no test inherits a colour model.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        render_use_backend(render_null_backend_ops());
        gpu_module_reset();
        gpu_screen_reset();
        unsetenv("PSX_SCREEN");
    }
    void TearDown() override {
        gpu_screen_reset();
        unsetenv("PSX_SCREEN");
        // The null backend from SetUp would otherwise stay selected for later tests.
        render_select_backend(RENDERER_SOFTWARE);
    }
    static DisplayArea area() {
        DisplayArea a;
        gpu_get_display_area(&a);
        return a;
    }
};

TEST_F(Display, AreaFromTheDisplayRanges) {
    struct Case {
        const char* name;
        // Ranges are packed as the GP1 commands take them: the end of x is shifted by 12, the end
        // of y by 10. In the 320 modes 8 clock ticks make a pixel, so 0x260..0xC60 is 2560 ticks,
        // or 320 pixels. An empty range falls back to the size of the mode. In the PAL cut case
        // the range has 290 lines, of which 10 are cut at the top, leaving 280 in a frame of 288.
        u32 mode, x_range, y_range;
        int width, height, frame, top_offset, top_cut, offset_y;
    } cases[] = {
        {"320x240 NTSC", 0x01, 0x260 | 0xC60 << 12, 16 | 256 << 10, 320, 240, 240, 0, 0, 0},
        {"no vertical range NTSC", 0x01, 0x260 | 0xC60 << 12, 100 | 100 << 10, 320, 240, 240, 0, 0, 0},
        {"no vertical range PAL", 0x09, 0x260 | 0xC60 << 12, 100 | 100 << 10, 320, 240, 240, 0, 0, 0},
        {"interlaced 480", 0x05, 0x260 | 0xC60 << 12, 100 | 100 << 10, 320, 480, 480, 0, 0, 0},
        {"hres2 default width", 0x40, 0, 16 | 256 << 10, 368, 240, 240, 0, 0, 0},
        {"24-bit PAL cut above", 0x19, 0x260 | 0xC60 << 12, 10 | 300 << 10, 320, 280, 288, 0, 10, -3},
        {"narrow range rounds to 4", 0x01, 0x260 | 0x268 << 12, 16 | 256 << 10, 4, 240, 240, 0, 0, 0},
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000 | c.mode);
        gpu_write_gp1(0x06000000 | c.x_range);
        gpu_write_gp1(0x07000000 | c.y_range);
        const DisplayArea a = area();
        EXPECT_EQ(a.width, c.width) << c.name;
        EXPECT_EQ(a.height, c.height) << c.name;
        EXPECT_EQ(a.frame_height, c.frame) << c.name;
        EXPECT_EQ(a.top_offset, c.top_offset) << c.name;
        EXPECT_EQ(a.top_cut, c.top_cut) << c.name;
        EXPECT_EQ(a.screen_offset_y, c.offset_y) << c.name;
    }
}

TEST_F(Display, RangesAndDepth) {
    // 0x13 has 3 in the two low bits, the horizontal resolution, and bit 4 set for 24-bit colour.
    gpu_write_gp1(0x08000013);
    gpu_write_gp1(0x06000000 | 0x123 | 0x456 << 12);
    int x1 = 0, x2 = 0, hres1 = 0;
    gpu_display_ranges(&x1, &x2, nullptr, nullptr, &hres1, nullptr);
    EXPECT_EQ(x1, 0x123);
    EXPECT_EQ(x2, 0x456);
    EXPECT_EQ(hres1, 3);
    EXPECT_EQ(gpu_display_is_24bit(), 1);
}

TEST_F(Display, ColourModelsAtBlackAndWhite) {
    std::vector<u16> vram(1024 * 512, 0);
    // Pixel 0 stays black and pixel 1 is white, so x 0 and x 1 read the two ends of the colour
    // range. Mode 0 only shifts the 5-bit value, giving 31 * 8 = 248.
    vram[1] = 0x7FFF;
    const DisplayArea a{0, 0, 320, 240, 240, 0, 0, 0, 0, 0};
    struct Case {
        int mode;
        u8 black, white;
    } cases[] = {{0, 0, 248}, {1, 13, 246}, {3, 7, 249}};
    for (const Case& c : cases) {
        gpu_set_screen_mode(c.mode);
        u8 r, g, b;
        gpu_display_pixel_rgb(vram.data(), &a, 0, 0, &r, &g, &b);
        EXPECT_EQ(r, c.black) << c.mode;
        EXPECT_EQ(g, c.black) << c.mode;
        EXPECT_EQ(b, c.black) << c.mode;
        gpu_display_pixel_rgb(vram.data(), &a, 1, 0, &r, &g, &b);
        EXPECT_EQ(r, c.white) << c.mode;
        EXPECT_EQ(b, c.white) << c.mode;
    }
    // The environment names a mode whenever the table is rebuilt.
    setenv("PSX_SCREEN", "trinitron", 1);
    // Black reads 7 as in mode 3 above, not 13 as in mode 1, so the name in the environment wins
    // over the argument.
    gpu_set_screen_mode(1);
    u8 r, g, b;
    gpu_display_pixel_rgb(vram.data(), &a, 0, 0, &r, &g, &b);
    EXPECT_EQ(r, 7);
    setenv("PSX_SCREEN", "Trinitron", 1);  // not a name: the configured mode stays
    // Mode 1 is already configured, so going through 2 makes the next call a real change that
    // rebuilds the table.
    gpu_set_screen_mode(2);
    gpu_set_screen_mode(1);
    gpu_display_pixel_rgb(vram.data(), &a, 0, 0, &r, &g, &b);
    EXPECT_EQ(r, 13);
}

TEST_F(Display, ModeNamesAndIdentityTable) {
    int mode = 9;
    EXPECT_EQ(gpu_screen_mode_parse("composite", &mode), 1);
    EXPECT_EQ(mode, 2);
    // A name that is not recognised returns 0 and leaves the caller's mode as it was.
    EXPECT_EQ(gpu_screen_mode_parse("CRT", &mode), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(gpu_screen_mode_parse(nullptr, &mode), 0);
    // A mode out of range becomes 0.
    gpu_set_screen_mode(7);
    EXPECT_EQ(gpu_screen_mode(), 0);
    u8* identity = gpu_screen_lut_build(nullptr);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(gpu_screen_lut_flag(identity), 1);
    u8 r, g, b;
    // Bit 15 does not affect the colour. Unlike mode 0 above, the identity table spreads 5 bits
    // over the full 8: 31 becomes 255, 1 becomes 8.
    gpu_screen_lut_lookup(identity, 0x8000 | 0x001F | 1 << 5, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 8);
    EXPECT_EQ(b, 0);
    // Built tables belong to the caller and must be freed.
    gpu_screen_lut_free(identity);
    // Display P3 keeps grey grey and pulls a saturated red inside the wider gamut.
    const ScreenLutParams p3{1, -1.0, 1}, srgb{1, -1.0, 0};
    u8* a = gpu_screen_lut_build(&p3);
    u8* s = gpu_screen_lut_build(&srgb);
    u8 ar, ag, ab, sr, sg, sb;
    gpu_screen_lut_lookup(a, 0x7FFF, &ar, &ag, &ab);
    EXPECT_EQ(ar, 246);
    EXPECT_EQ(ab, 246);
    gpu_screen_lut_lookup(a, 0x001F, &ar, &ag, &ab);
    gpu_screen_lut_lookup(s, 0x001F, &sr, &sg, &sb);
    EXPECT_LT(ar, sr);
    EXPECT_EQ(gpu_screen_lut_flag(a), 0);
    gpu_screen_lut_free(a);
    gpu_screen_lut_free(s);
}

TEST_F(Display, TwentyFourBitPixelsAndRows) {
    u8* bytes = reinterpret_cast<u8*>(gpu_vram());
    // Row 5 starts at byte 5 * 2048, as a row is 1024 pixels of 2 bytes. Display x 2 is byte 4, so
    // the first pixel is bytes 4, 5 and 6, holding 12, 15 and 18 as red, green and blue.
    for (int i = 0; i < 2048; ++i) bytes[5 * 2048 + i] = static_cast<u8>(i * 3);
    DisplayArea a{2, 5, 320, 240, 240, 0, 0, 0, 1, 0};
    u32 row[4];
    gpu_read_display24_row(&a, 0, row, 4);
    EXPECT_EQ(row[0], 0xFF000000u | 12 << 16 | 15 << 8 | 18);
    EXPECT_EQ(row[1], 0xFF000000u | 21 << 16 | 24 << 8 | 27);
    EXPECT_EQ(gpu_display_pixel_argb(&a, 1, 0), row[1]);
    // Display x 1023 starts at byte 2046: no whole pixel fits.
    a.display_x = 1023;
    // Pixels that do not fit in the row come out as opaque black rather than running on into the
    // next row.
    gpu_read_display24_row(&a, 0, row, 4);
    for (u32 p : row) EXPECT_EQ(p, 0xFF000000u);
    // Display x 1020: the row ends after 2 pixels (bytes 2040..2045).
    a.display_x = 1020;
    gpu_read_display24_row(&a, 0, row, 4);
    EXPECT_NE(row[1], 0xFF000000u);
    EXPECT_EQ(row[2], 0xFF000000u);
    u8 r, g, b;
    gpu_read_display_pixel(&a, 2, 0, &r, &g, &b);
    EXPECT_EQ(r | g | b, 0);
}

TEST_F(Display, MovieUploadEdge) {
    EXPECT_EQ(gpu_display24_visible_pixels(0, 700), 700);  // 15-bit display
    gpu_write_gp1(0x08000010);
    EXPECT_EQ(gpu_display24_visible_pixels(0, 700), 0);
    gpu_st.fmv_upload_right = 640;
    // The edge counts 16-bit units: 640 * 2 / 3 gives 426 whole pixels. From 639 only 2 bytes
    // remain, too few for a pixel; from 638 there are 4, enough for one.
    EXPECT_EQ(gpu_display24_visible_pixels(0, 700), 426);
    EXPECT_EQ(gpu_display24_visible_pixels(639, 700), 0);
    EXPECT_EQ(gpu_display24_visible_pixels(638, 700), 1);
    gpu_clear_fmv_upload_edge();
    EXPECT_EQ(gpu_st.fmv_upload_right, 0u);
    gpu_st.fmv_settle_frames = 2;
    // The tick returns 1 while frames were left before it, so a count of 2 gives 1, 1, 0.
    EXPECT_EQ(gpu_fmv_settle_tick(), 1);
    EXPECT_EQ(gpu_fmv_settle_tick(), 1);
    EXPECT_EQ(gpu_fmv_settle_tick(), 0);
    gpu_st.fmv_settle_frames = 5;
    gpu_fmv_settle_clear();
    EXPECT_EQ(gpu_fmv_settle_tick(), 0);
}

}  // namespace
