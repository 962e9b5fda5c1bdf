// Primitive decoding: each drawing family's backend calls, quads split into
// (P0,P1,P2) and (P2,P1,P3), sprites, rectangles, lines, size and cull tests.
#include "gpu_fixture.h"

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"

namespace {

// Decodes each family of drawing commands and checks the exact backend calls, including the state
// calls made before a draw. Table cases go through draw(), which opens the drawing area to all of
// VRAM so that culling does not interfere, and strips the set-up calls from the log. The culling
// tests call feed() with their own small area instead. Coordinates are signed 11-bit values, so
// script words such as 000005a8 stand for negative positions.
struct DrawCase {
    const char* name;
    const char* script;    // run after a full-VRAM drawing area is set
    const char* expected;  // backend calls after that
};

// Full-VRAM drawing area, then the case; the plain table keeps per-draw
// state hand-offs out of the log.
std::string draw(const std::string& script) {
    // 0xE407FFFF packs the corner as 511 << 10 | 1023. The false argument leaves out the optional
    // backend slots, so a case lists only drawing and state calls.
    const GpuFeedResult r = gpu_feed_run("gp0 e3000000 e407ffff\n" + script, false);
    EXPECT_TRUE(r.ok) << r.error;
    const std::string prefix = "set_draw_area 0 0 0 0\nset_draw_area 0 0 1023 511\n";
    // The set-up calls are checked before they are cut off, so a change in them shows here and not
    // as a shifted log in every case. EXPECT is used because the ASSERT macros need a function
    // that returns void.
    EXPECT_EQ(r.log.substr(0, prefix.size()), prefix);
    return r.log.substr(prefix.size());
}

class Gp0DrawTable : public GpuTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(Gp0DrawTable, BackendCalls) { EXPECT_EQ(draw(GetParam().script), GetParam().expected); }

// Textured quad 0x2C: (10,5) (42,5) (10,37) (42,37), CLUT (16,100), page 0x105.
#define SPRITE_WORDS(uv0, uv1, uv2, uv3)                                             \
    "gp0 2c808080 0005000a 1901" uv0 " 0005002a 0105" uv1 " 0025000a 0000" uv2 \
    " 0025002a 0000" uv3

// Limits are tested on both sides: x from -500 to 523 spans 1023 and is drawn, while -600 to 500
// spans 1100 and is dropped. Each half of a quad is tested alone, so one half may survive. An
// oversize flat rectangle is clamped (1024 to 1023), but a textured one is masked (1024 to 0) and
// vanishes. CLUT 0x787f means x = 0x3f * 16 = 1008 and y = 0x787f >> 6 = 481. A textured quad is a
// plain rectangle only when texels map one to one and unmirrored; otherwise it becomes a span with
// its own texture size.
INSTANTIATE_TEST_SUITE_P(
    Families, Gp0DrawTable,
    ::testing::Values(
        DrawCase{"FlatTriangleGetsDrawOffset",
                 "gp0 e5019064 20ff0000 00000000 0000000a 000a0000",
                 "set_draw_offset 100 50\nset_semi_transparency 0 0\n"
                 "draw_flat_triangle 100 50 110 50 100 60 0x7c00\n"},
        DrawCase{"TriangleWiderThan1023IsDropped", "gp0 20000000 000005a8 000001f4 000a0000", ""},
        DrawCase{"TriangleSpanning1023IsDrawn", "gp0 20000000 0000060c 0000020b 000a0000",
                 "set_semi_transparency 0 0\ndraw_flat_triangle -500 0 523 0 0 10 0x0000\n"},
        DrawCase{"TriangleTallerThan511IsDropped", "gp0 20000000 00000000 02000000 00000001", ""},
        DrawCase{"ShadedTriangleColoursPerVertex",
                 "gp0 320000ff 00000000 0000ff00 00000010 00ff0000 00100000",
                 "set_semi_transparency 1 0\ndraw_shaded_triangle 0 0 0x001f 16 0 0x03e0 0 16 "
                 "0x7c00\n"},
        DrawCase{"TexturedTriangleSetsModulationAndPage",
                 "gp0 25102030 00000000 787f0102 00000010 00cb0304 00100000 00000506",
                 "set_texture_modulation 48 32 16 1\nset_semi_transparency 0 2\n"
                 "draw_textured_triangle 0 0 2 1 16 0 4 3 0 16 6 5 1008 481 0x0cb\n"},
        DrawCase{"ShadedTexturedTrianglePasses24BitColours",
                 "gp0 35102030 00000000 00000000 00405060 00000010 00000000 00708090 00100000 "
                 "00000000",
                 "set_semi_transparency 0 0\ndraw_textured_shaded_triangle 0 0 0 0 0x102030 16 "
                 "0 0 0 0x405060 0 16 0 0 0x708090 0 0 0x000 1\n"},
        DrawCase{"FlatQuadSplitsIntoTwoTriangles",
                 "gp0 28000000 00000000 0000000a 000a0000 000a000a",
                 "set_semi_transparency 0 0\ndraw_flat_triangle 0 0 10 0 0 10 0x0000\n"
                 "draw_flat_triangle 0 10 10 0 10 10 0x0000\n"},
        DrawCase{"QuadWithOversizeFirstTriangleDrawsSecond",
                 "gp0 28000000 000005a8 000001f4 000a0000 000a000a",
                 "set_semi_transparency 0 0\ndraw_flat_triangle 0 10 500 0 10 10 0x0000\n"},
        DrawCase{"QuadWithBothTrianglesOversizeDrawsNothing",
                 "gp0 28000000 000005a8 000001f4 000a05a8 000a01f4", ""},
        DrawCase{"SemiTransparentAxisQuadBecomesOneRect",
                 "gp0 2a00ff00 000a000a 00000000 0000000a 000a0000",
                 "set_semi_transparency 1 0\ndraw_flat_rect 0 0 10 10 0x03e0\n"},
        DrawCase{"ShadedQuadKeepsColoursPerTriangle",
                 "gp0 380000ff 00000000 0000ff00 00000010 00ff0000 00100000 00ffffff 00100010",
                 "set_semi_transparency 0 0\n"
                 "draw_shaded_triangle 0 0 0x001f 16 0 0x03e0 0 16 0x7c00\n"
                 "draw_shaded_triangle 0 16 0x7c00 16 0 0x03e0 16 16 0x7fff\n"},
        DrawCase{"TexturedQuadAsSprite", SPRITE_WORDS("0000", "0020", "2000", "2020"),
                 "set_texture_modulation 128 128 128 0\nset_semi_transparency 0 0\n"
                 "draw_textured_rect 10 5 32 32 0 0 16 100 0x105\n"},
        DrawCase{"MirroredSpriteBecomesSpan", SPRITE_WORDS("0020", "0000", "2020", "2000"),
                 "set_texture_modulation 128 128 128 0\nset_semi_transparency 0 0\n"
                 "draw_textured_rect_span 10 5 32 32 32 0 0 32 16 100 0x105\n"},
        DrawCase{"ScaledSpriteBecomesSpan", SPRITE_WORDS("0000", "0010", "1000", "1010"),
                 "set_texture_modulation 128 128 128 0\nset_semi_transparency 0 0\n"
                 "draw_textured_rect_span 10 5 32 32 0 0 16 16 16 100 0x105\n"},
        DrawCase{"FlatLineSpanning1024IsDropped", "gp0 40000000 00000600 00000200", ""},
        DrawCase{"FlatLineSpanning1023IsDrawn", "gp0 42000000 00000600 000001ff",
                 "set_semi_transparency 1 0\ndraw_flat_line -512 0 511 0 0x0000\n"},
        DrawCase{"ShadedLine", "gp0 500000ff 00000000 0000ff00 00100010",
                 "set_semi_transparency 0 0\ndraw_shaded_line 0 0 0x001f 16 16 0x03e0\n"},
        DrawCase{"VariableFlatRectClampsSize", "gp0 60000000 00000000 00100400",
                 "set_semi_transparency 0 0\ndraw_flat_rect 0 0 1023 16 0x0000\n"},
        DrawCase{"VariableTexturedRectMasksSizeToZero", "gp0 64000000 00000000 00000000 00100400",
                 ""},
        DrawCase{"TexturedRectUsesDrawModePage", "gp0 e1000125 64808080 00200010 787f0504 00080010",
                 "set_texture_modulation 128 128 128 0\nset_semi_transparency 0 1\n"
                 "draw_textured_rect 16 32 16 8 4 5 1008 481 0x125\n"},
        DrawCase{"TexturedSixteenSquareSprite", "gp0 7f000000 00000000 00000000",
                 "set_texture_modulation 0 0 0 1\nset_semi_transparency 1 0\n"
                 "draw_textured_rect 0 0 16 16 0 0 0 0 0x000\n"},
        DrawCase{"FlatEightSquare", "gp0 70ffffff 00080008",
                 "set_semi_transparency 0 0\ndraw_flat_rect 8 8 8 8 0x7fff\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using Gp0Prims = GpuTest;

// The page word 0x0040 travels with the second vertex and holds semi-transparency mode 2 in bits 5
// and 6. The state call must already carry that 2; with the mode from before the command it would
// say 0 and the triangle would blend wrongly.
TEST_F(Gp0Prims, TexturedPolygonPageSetsSemiModeBeforeItsOwnCall) {
    EXPECT_EQ(draw("gp0 26000000 00000000 00000000 00000010 00400000 00100000 00000000"),
              "set_texture_modulation 0 0 0 0\nset_semi_transparency 1 2\n"
              "draw_textured_triangle 0 0 0 0 16 0 0 0 0 16 0 0 0 0 0x040\n");
}

// The right edge is inclusive: a pixel at x = 100 is drawn and one at x = 101 is culled. A culled
// rectangle makes no state call either, so the log then ends after the drawing area.
TEST_F(Gp0Prims, OnePixelRectIsCulledAsAPointOnTheDrawAreaEdge) {
    const std::string area = "gp0 e3000000 e4019064\n";  // right 100, bottom 100
    EXPECT_EQ(feed(area + "gp0 68000000 00000064", false),
              "set_draw_area 0 0 0 0\nset_draw_area 0 0 100 100\nset_semi_transparency 0 0\n"
              "draw_flat_rect 100 0 1 1 0x0000\n");
    EXPECT_EQ(feed(area + "gp0 68000000 00000065", false),
              "set_draw_area 0 0 0 0\nset_draw_area 0 0 100 100\n");
}

// The first triangle covers x 0 to 10, wholly left of the area that starts at 50, and leaves no
// call behind. The second reaches exactly x = 50; touching the edge is enough to keep it, and its
// vertices are passed on unclipped.
TEST_F(Gp0Prims, CullSkipsPrimitivesOutsideButKeepsStraddlers) {
    const std::string area = "gp0 e3000032 e4019064\n";  // left 50 .. right 100
    const std::string head = "set_draw_area 50 0 0 0\nset_draw_area 50 0 100 100\n";
    EXPECT_EQ(feed(area + "gp0 20000000 00000000 0000000a 000a0000", false), head);
    EXPECT_EQ(feed(area + "gp0 20000000 00000000 00000032 000a0000", false),
              head + "set_semi_transparency 0 0\ndraw_flat_triangle 0 0 50 0 0 10 0x0000\n");
    // The 16 x 16 flat rectangle is never culled.
    EXPECT_EQ(feed(area + "gp0 78000000 00000000", false),
              head + "set_semi_transparency 0 0\ndraw_flat_rect 0 0 16 16 0x0000\n");
}

// An opaque flat quad is merged only because it covers the whole display. The 10 x 10 one in the
// table stays two triangles, whereas a semi-transparent quad on the axes is merged at any position
// there.
TEST_F(Gp0Prims, FullScreenFlatQuadBecomesOneRect) {
    // Display 320 x 240: x from 0 to >= 320, y from 0 to >= 240.
    EXPECT_EQ(draw("gp1 08000001\ngp0 28000000 00000000 00000140 00f00000 00f00140"),
              "set_semi_transparency 0 0\ndraw_flat_rect 0 0 320 240 0x0000\n");
}

TEST_F(Gp0Prims, ShadedQuadsAreCapturedWithOffsetApplied) {
    // Capture has to be on before the quad arrives; it records drawn quads until they are taken.
    gpu_quad_capture_start();
    // The offset word holds y above bit 11 and x below it, so this is (1, 2). The last corner (16,
    // 16) must therefore be captured as (17, 18).
    gp0({0xE3000000u, 0xE407FFFFu, 0xE5000000u | 2u << 11 | 1u});
    gp0({0x380000FFu, 0x00000000u, 0x0000FF00u, 0x00000010u, 0x00FF0000u, 0x00100000u,
         0x00FFFFFFu, 0x00100010u});
    const GpuCapturedQuad* q = nullptr;
    // Taking the quads also ends the capture. The stored list can still be read afterwards, which
    // is why the second take again returns 1.
    ASSERT_EQ(gpu_quad_capture_take(&q), 1);
    EXPECT_EQ(q[0].x[3], 17);
    EXPECT_EQ(q[0].y[3], 18);
    // Captured colours keep their 24 bits; they are not reduced to the 15-bit form that the
    // backend calls use.
    EXPECT_EQ(q[0].colour[1], 0x00FF00u);
    gp0({0x380000FFu, 0u, 0u, 0u, 0u, 0u, 0u, 0u});
    EXPECT_EQ(gpu_quad_capture_take(&q), 1);  // capture is off: nothing added
}

TEST_F(Gp0Prims, VertexBoundsOfPolygonsAndOthers) {
    // A shaded textured quad takes 12 words, with its vertices at words 1, 4, 7 and 10. Their x
    // values are -16, 32, 5 and 1. The words between them hold texture coordinates and colours and
    // must not enter the bounds.
    gp0({0x3C000000u, 0x000007F0u, 0, 0, 0x00000020u, 0, 0, 0x00000005u, 0, 0, 0x00000001u, 0});
    int lo, hi;
    // Only the opcode is passed; the vertices come from the words of the command collected last,
    // so the call has to follow that command directly.
    gpu_prim_vertex_bounds(0x3C, &lo, &hi);
    EXPECT_EQ(lo, -16);
    EXPECT_EQ(hi, 32);
    // An opcode that is not a polygon has no vertex list to scan, so both bounds come back equal,
    // whatever words are still held.
    gpu_prim_vertex_bounds(0x60, &lo, &hi);
    EXPECT_EQ(lo, hi);
}

}  // namespace
