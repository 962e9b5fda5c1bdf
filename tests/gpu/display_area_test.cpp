// The displayed area that the display registers describe.
#include "gpu_fixture.h"

#include "gpu/display.h"

namespace {

// Writes display mode and range words to GP1, then checks the geometry derived from them. Each
// case starts from the reset registers, so a field left at 0 tests the reset range with a new
// mode. The reset span is 0xC00 - 0x200 = 2560 ticks: a divider of 8 gives 320 pixels, 10 gives
// 256, and 7 gives 365, expected as 364, a multiple of four.
struct AreaCase {
    const char* name;
    u32 mode, hrange, vrange;  // GP1 0x08, 0x06, 0x07 words (0: keep reset value)
    s32 width, height, frame_height, top_offset, screen_offset_y;
};

class DisplayAreaTable : public GpuTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(DisplayAreaTable, Geometry) {
    const AreaCase& c = GetParam();
    gpu_write_gp1(0x08000000u | c.mode);
    // Zero means "skip the write", so a case cannot send an all-zero range; the empty ranges in
    // the table use equal non-zero ends instead, such as 0x200200.
    if (c.hrange) gpu_write_gp1(0x06000000u | c.hrange);
    if (c.vrange) gpu_write_gp1(0x07000000u | c.vrange);
    DisplayArea a;
    gpu_get_display_area(&a);
    EXPECT_EQ(a.width, c.width);
    EXPECT_EQ(a.height, c.height);
    EXPECT_EQ(a.frame_height, c.frame_height);
    EXPECT_EQ(a.top_offset, c.top_offset);
    EXPECT_EQ(a.screen_offset_y, c.screen_offset_y);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DisplayAreaTable,
    ::testing::Values(
        // Reset ranges: x 0x200..0xC00, y 16..256.
        AreaCase{"Ntsc320", 0x01, 0, 0, 320, 240, 240, 0, 0},
        AreaCase{"Ntsc256", 0x00, 0, 0, 256, 240, 240, 0, 0},
        AreaCase{"Hres2DividesBySeven", 0x41, 0, 0, 364, 240, 240, 0, 0},
        AreaCase{"Ntsc640InterlacedDoubles", 0x27, 0, 0, 640, 480, 480, 0, 0},
        AreaCase{"EmptyHorizontalRangeTakesDefault", 0x01, 0x200200u, 0, 320, 240, 240, 0, 0},
        AreaCase{"NarrowRangeRoundsToFour", 0x01, 0x200u | 0x2A0u << 12, 0, 20, 240, 240, 0, 0},
        AreaCase{"NoVerticalRangeIs240", 0x01, 0, 0x100u | 0x100u << 10, 320, 240, 240, 0, 0},
        AreaCase{"RangeBelowTheVisibleLinesIsEmpty", 0x01, 0, 300u | 310u << 10, 320, 0, 0, 0, 0},
        AreaCase{"PalRangeClippedToLimit", 0x09, 0, 0x23u | 0x153u << 10, 320, 273, 273, 0, 8},
        AreaCase{"Pal24BitKeepsFrameAndOffset", 0x19, 0, 0x23u | 0x153u << 10, 320, 273, 288, 15,
                 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
