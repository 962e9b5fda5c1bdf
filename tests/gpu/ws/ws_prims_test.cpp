// Primitive adjustments: native-wide HUD shifts, widened and scaled
// primitives, the centre divider and the tagged bands (16:9, extra 53), and
// the projection-mode UI squash arithmetic (squash 4:3).
#include "ws_fixture.h"

#include <limits>
#include <sstream>

namespace {

// Tags are filed under the header address, but the GP0 source address points at the first command
// word, so the two differ by 4 throughout these tests.
constexpr u32 HDR = 0x80060000u;  // packet header; the command follows at + 4

class WsPrims : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        // Without this the scene has no gameplay signs and would be judged 2D, which removes the
        // widening. It has to follow the base setup, which resets the widescreen settings.
        gpu_ws_set_full_2d(true);
        draw_area(0, 0, 319, 239);
    }
    // Places the packet in RAM, runs its command from there and returns the
    // backend lines that start with one of the prefixes.
    static std::string run(std::initializer_list<u32> words, const char* prefixes = "draw_") {
        u32 a = HDR;
        // The header holds the word count in its top byte and the end-of-list mark 0xFFFFFF below.
        // Writing the same words a test has already tagged keeps the tag valid; writing different
        // ones drops a projection tag.
        mem_write32(a, static_cast<u32>(words.size()) << 24 | 0xFFFFFF);
        poke(a + 4, words);
        // Cleared just before the command runs, so the result holds this primitive's calls and
        // nothing from the setup.
        recording_backend_clear();
        gp0_from(HDR + 4, words);
        return filtered(prefixes);
    }
    // The prefixes are separated by spaces. Lines keep the order of the log, which lets a test
    // check the sequence of backend calls as well as their arguments.
    static std::string filtered(const char* prefixes) {
        std::string out;
        for (const std::string& line : recording_backend_log()) {
            std::istringstream ps(prefixes);
            std::string p;
            while (ps >> p)
                if (line.compare(0, p.size(), p) == 0) {
                    out += line + "\n";
                    // Stops at the first match, so a line that fits two prefixes is listed once.
                    break;
                }
        }
        return out;
    }
    // The masks keep negative coordinates in their own half: x = -50 becomes 0xFFCE and does not
    // spill its sign bits into y.
    static u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }
};

struct HudCase {
    const char* name;
    int x;
    int flag;      // packet-flag sign, 0 none
    int tag;       // plug-in tag value, 0 none
    const char* expected;
};

class WsHudShift : public WsPrims, public ::testing::WithParamInterface<HudCase> {};

TEST_P(WsHudShift, EightByEightSprite) {
    const HudCase& c = GetParam();
    native_wide_169();
    gpu_ws_set_nw_hud_corners(true);
    // The packet must be in RAM before it is tagged, and run() below then writes identical words
    // over it.
    poke(HDR + 4, {0x70FFFFFF, xy(c.x, 100)});
    if (c.flag) gpu_ws_mod_note_packet(HDR, c.flag);
    if (c.tag) ASSERT_EQ(gpu_ws_mod_tag_packet(HDR, c.tag), 0);
    EXPECT_EQ(run({0x70FFFFFF, xy(c.x, 100)}), c.expected);
}

// The shift is the 53 extra columns: 300 goes to 353 and 10 to -43, while 150 in the middle third
// stays. An explicit mark beats the position rule: flag -1 sends the sprite at 300 left to 247,
// and tag 5 moves the one at 150 right to 203.
INSTANTIATE_TEST_SUITE_P(
    Table, WsHudShift,
    ::testing::Values(HudCase{"RightThirdMovesOut", 300, 0, 0, "draw_flat_rect 353 100 8 8 0x7fff\n"},
                      HudCase{"MiddleStays", 150, 0, 0, "draw_flat_rect 150 100 8 8 0x7fff\n"},
                      HudCase{"LeftThirdMovesOut", 10, 0, 0, "draw_flat_rect -43 100 8 8 0x7fff\n"},
                      HudCase{"PacketFlagMinusOne", 300, -1, 0, "draw_flat_rect 247 100 8 8 0x7fff\n"},
                      HudCase{"PluginTagPlusFive", 150, 0, 5, "draw_flat_rect 203 100 8 8 0x7fff\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WsPrims, ModeOffMovesNothing) {
    gpu_ws_set_nw_hud_corners(true);
    EXPECT_EQ(run({0x70FFFFFF, xy(300, 100)}), "draw_flat_rect 300 100 8 8 0x7fff\n");
}

// The triangle lies wholly in the right third, where a rectangle would move out by 53. A nonzero
// third argument is the sprite anchor, and with it polygons keep their place.
TEST_F(WsPrims, SpriteAnchorStopsCornerRuleForPolygons) {
    gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    gpu_ws_set_nw_hud_corners(true);
    EXPECT_EQ(run({0x20FFFFFF, xy(300, 10), xy(310, 10), xy(305, 20)}),
              "draw_flat_triangle 300 10 310 10 305 20 0x7fff\n");
}

// A rectangle that covers the 4:3 picture has to cover the bands too, or a fade or clear would
// leave them untouched: x starts at -53 and the width is 320 + 2 * 53 = 426.
TEST_F(WsPrims, FullScreenRectWidens) {
    native_wide_169();
    EXPECT_EQ(run({0x60000000, xy(0, 0), xy(320, 240)}), "draw_flat_rect -53 0 426 240 0x0000\n");
}

// The centre is (160, 120). With scale 1.5, x = 0 becomes 160 - 240 = -80 and x = 320 becomes 400;
// y = 0 becomes 120 - 180 = -60 and y = 240 becomes 300.
TEST_F(WsPrims, ScaledQuadAboutScreenCentre) {
    native_wide_169();
    const std::initializer_list<u32> q = {0x38000000, xy(0, 0),   0x00000000, xy(320, 0),
                                          0x00000000, xy(0, 240), 0x00000000, xy(320, 240)};
    poke(HDR + 4, q);
    gpu_ws_mod_tag_packet_x(HDR, 1.5f);
    EXPECT_EQ(run(q),
              "draw_shaded_triangle -80 -60 0x0000 400 -60 0x0000 -80 300 0x0000\n"
              "draw_shaded_triangle -80 300 0x0000 400 -60 0x0000 400 300 0x0000\n");
}

// A rejected scale leaves the vertices as they were; 0.5 would otherwise have moved x = 0 to 80.
// NaN is in the list because it compares false with both limits, so a careless range test could
// let it through.
TEST_F(WsPrims, PacketXRejectsOutOfRangeScales) {
    native_wide_169();
    const std::initializer_list<u32> q = {0x28000000, xy(0, 0), xy(32, 0), xy(0, 32), xy(32, 32)};
    poke(HDR + 4, q);
    for (float x : {0.5f, 65.0f, std::numeric_limits<float>::quiet_NaN()}) {
        gpu_ws_mod_tag_packet_x(HDR, x);
        EXPECT_EQ(run(q), "draw_flat_triangle 0 0 32 0 0 32 0x0000\n"
                          "draw_flat_triangle 0 32 32 0 32 32 0x0000\n");
    }
}

// The black bar at 319 to 320 straddles the centre of the 640-wide picture and belongs to neither
// half. The wide buffer is therefore closed before the bar is drawn and opened again afterwards,
// with surface 320 + 2 * 266 = 852, so that later primitives land in it again.
TEST_F(WsPrims, CentreDividerGoesToPlainVram) {
    gpu_write_gp1(0x08000003);  // 640-wide split display
    native_wide_169();
    gpu_ws_set_native_wide_policy(true, 0);
    gpu_core.left_age = gpu_core.right_age = 1;
    draw_area(0, 0, 639, 239);
    EXPECT_EQ(run({0x60000000, xy(319, 0), xy(2, 240)}, "draw_ end_wide set_semi set_wide begin_wide"),
              "end_wide_buffer\n"
              "set_semi_transparency 0 0\n"
              "draw_flat_rect 319 0 2 240 0x0000\n"
              "set_wide_surface 852 266\n"
              "begin_wide_buffer 0\n");
    // A white divider is an ordinary rectangle.
    EXPECT_EQ(run({0x60FFFFFF, xy(319, 0), xy(2, 240)}), "draw_flat_rect 319 0 2 240 0x7fff\n");
}

// The cull tests widen for a draw area over the displayed image even while a
// split-screen policy keeps the wide buffer itself off that image.
TEST_F(WsPrims, CullWideningIgnoresTheSplitPolicy) {
    native_wide_169();
    draw_area(0, 0, 319, 239);
    EXPECT_EQ(gpu_ws_wide_draw_extra(), 53);
    gpu_ws_set_native_wide_policy(true, 0);
    gpu_core.left_age = gpu_core.right_age = 100;  // no split seen: the local view does not apply
    EXPECT_EQ(gpu_ws_wide_draw_extra(), 53);
    int left = 0, right = 319;
    gpu_ws_cull_bounds(&left, &right);
    EXPECT_EQ(left, -53);
    // The right bound is inclusive: 319 + 53 = 372.
    EXPECT_EQ(right, 372);
}

// The quad itself is unchanged. Two rectangles in its colour and of its height 20 are drawn first,
// one from -53 to 0 and one from 320 to 373.
TEST_F(WsPrims, TaggedTopBarGetsBothBands) {
    native_wide_169();
    const std::initializer_list<u32> q = {0x2800FF00, xy(0, 0), xy(320, 0), xy(0, 20), xy(320, 20)};
    poke(HDR + 4, q);
    gpu_ws_mod_tag_flat_quad(HDR);
    EXPECT_EQ(run(q), "draw_flat_rect -53 0 53 20 0x03e0\n"
                      "draw_flat_rect 320 0 53 20 0x03e0\n"
                      "draw_flat_triangle 0 0 320 0 0 20 0x03e0\n"
                      "draw_flat_triangle 0 20 320 0 320 20 0x03e0\n");
}

// The copies continue the 64-wide pattern without a seam. The left band ends at x 0, so it shows
// the last 53 texels and starts at u = 64 - 53 = 11; the right band starts again at u = 0.
TEST_F(WsPrims, SpanTaggedBackdropRepeatsIntoBands) {
    native_wide_169();
    const std::initializer_list<u32> r = {0x64808080, xy(0, 0), 0x00000000, xy(64, 16)};
    poke(HDR + 4, r);
    gpu_ws_tag_sprite_span(HDR, 64);
    EXPECT_EQ(run(r), "draw_textured_rect 0 0 64 16 0 0 0 0 0x000\n"
                      "draw_textured_rect -53 0 53 16 11 0 0 0 0x000\n"
                      "draw_textured_rect 320 0 53 16 0 0 0 0 0x000\n");
}

TEST_F(WsPrims, SpriteTaggedRectClearsItsRowsInTheBands) {
    native_wide_169();
    const std::initializer_list<u32> r = {0x64808080, xy(0, 10), 0x00000000, xy(64, 16)};
    poke(HDR + 4, r);
    gpu_ws_tag_sprite_packet(HDR);
    // The filter picks out just the band fill, which takes the rectangle's own rows: y 10, height
    // 16.
    EXPECT_EQ(run(r, "wide_fill"), "wide_fill_sides 0 10 16 0x0000 3\n");
}

TEST_F(WsPrims, CullBoundsWidenWithTheWideBuffer) {
    native_wide_169();
    int l = 0, r = 319;
    gpu_ws_cull_bounds(&l, &r);
    EXPECT_EQ(l, -53);
    EXPECT_EQ(r, 372);
    // The dot lies left of the 4:3 picture but inside the widened bound of -53, so it must still
    // reach the backend.
    EXPECT_EQ(run({0x68FFFFFF, xy(-50, 5)}), "draw_flat_rect -50 5 1 1 0x7fff\n");
}

// --- projection-mode squash ---------------------------------------------------

TEST_F(WsPrims, TagValueAnchorsRectAtRightEdge) {
    // Distances from the anchor at 320 shrink by 3/4: the left edge is 320 - 20 * 3/4 = 305 and
    // the width 16 * 3/4 = 12. Vertical values do not change.
    projection_169();
    const std::initializer_list<u32> r = {0x60FFFFFF, xy(300, 50), xy(16, 16)};
    poke(HDR + 4, r);
    ASSERT_EQ(gpu_ws_mod_tag_packet(HDR, 1), 0);
    EXPECT_EQ(run(r), "draw_flat_rect 305 50 12 16 0x7fff\n");
}

// The third of the screen selects the anchor. In the left third it is 0, so x = 10 becomes 7.5 and
// rounds to 8; in the middle it is 160, so 156 becomes 160 - 3 = 157. The width drops to 6 but the
// span still samples 8 texels.
TEST_F(WsPrims, HudSpriteThirdsRule) {
    gpu_ws_set_display_aspect(16, 9, 0, 1, 1);
    EXPECT_EQ(run({0x74808080, xy(10, 50), 0x00000000}),
              "draw_textured_rect_span 8 50 6 8 0 0 8 8 0 0 0x000\n");
    EXPECT_EQ(run({0x74808080, xy(156, 50), 0x00000000}),
              "draw_textured_rect_span 157 50 6 8 0 0 8 8 0 0 0x000\n");
}

// Squashing about 160 puts the tile at x = 40 with width 24, which no longer fills the row. Copies
// at 40 + 24k close it: k = -2 starts at -8 and k = 11 ends at 328, so 0 to 320 is covered.
TEST_F(WsPrims, AnchoredTilingLayout) {
    projection_169();
    const std::initializer_list<u32> r = {0x64808080, xy(0, 0), 0x00000000, xy(32, 16)};
    poke(HDR + 4, r);
    ASSERT_GE(gpu_ws_tag_packet(HDR, 160, 32, 32), 0);
    const std::string out = run(r);
    int tiles = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ++tiles;
        EXPECT_NE(line.find(" 24 16 0 0 32 16 "), std::string::npos) << line;
    }
    EXPECT_EQ(tiles, 14);  // k = -2..11
    EXPECT_EQ(out.substr(0, out.find('\n')), "draw_textured_rect_span -8 0 24 16 0 0 32 16 0 0 0x000");
}

// About anchor 160 the edges 0 and 320 move to 40 and 280.
TEST_F(WsPrims, AnchorRemapOfRange) {
    projection_169();
    const std::initializer_list<u32> q = {0x38000000, xy(0, 0),   0x00000000, xy(320, 0),
                                          0x00000000, xy(0, 40),  0x00000000, xy(320, 40)};
    poke(HDR + 4, q);
    gpu_ws_tag_packet_range(HDR, 0, 320, 160, 160);
    EXPECT_EQ(run(q), "draw_shaded_triangle 40 0 0x0000 280 0 0x0000 40 40 0x0000\n"
                      "draw_shaded_triangle 40 40 0x0000 280 0 0x0000 280 40 0x0000\n");
    // Tagging the same header again replaces the earlier tag; about anchor 0 the edges become 0
    // and 240.
    gpu_ws_tag_packet_anchor(HDR, 0);
    EXPECT_EQ(run(q), "draw_shaded_triangle 0 0 0x0000 240 0 0x0000 0 40 0x0000\n"
                      "draw_shaded_triangle 0 40 0x0000 240 0 0x0000 240 40 0x0000\n");
}

// Guest packet memory is reused, so a tag must not outlive the words it was made for. Changing y
// from 50 to 51 is enough to drop it, and the rectangle is drawn at its full width of 16.
TEST_F(WsPrims, RewrittenPacketLosesItsProjectionTag) {
    projection_169();
    const std::initializer_list<u32> r = {0x60FFFFFF, xy(300, 50), xy(16, 16)};
    poke(HDR + 4, r);
    gpu_ws_tag_packet_anchor(HDR, 320);
    EXPECT_EQ(run(r), "draw_flat_rect 305 50 12 16 0x7fff\n");
    EXPECT_EQ(run({0x60FFFFFF, xy(300, 51), xy(16, 16)}), "draw_flat_rect 300 51 16 16 0x7fff\n");
}

}  // namespace
