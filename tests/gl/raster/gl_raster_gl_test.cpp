// The GL rasterizer on a real driver (Xvfb, Mesa): which textured triangles
// share one draw, why a batch is drawn early (the break reasons and flush
// sites of the diagnostics), how many passes a semi-transparent triangle
// takes; and the VRAM mirror's staging of wrapped uploads and its packing
// before a CLUT is sampled.
#include "gl/gl_backend.h"
#include "gl/gl_api.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "gl/gl_peek.h"
#include "gl/present/present.h"
#include "gl/raster/gl_raster.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace gl_raster_gl_test {
namespace {

HostWindow* window() {
    static HostWindow* made = gl_test_window_make("gl raster test", 640, 480);
    return made;
}

using Reasons = std::array<u64, 9>;  // textured flushes, then break reasons 0..7

Reasons diag() {
    Reasons r{};
    batch_diag(r.data());
    return r;
}

class GlRaster : public ::testing::Test {
protected:
    void SetUp() override {
        gl_options_reset();
        ASSERT_NE(window(), nullptr);
        gl_direct_ops()->set_scale(1);
        ASSERT_TRUE(gl_test_renderer_start(window()));
        vram_.assign(1024 * 512, 0);
        // A 15-bit page at (512, 0) of opaque texels with bit 15 set on every
        // other column.
        for (int y = 0; y < 256; ++y)
            for (int x = 512; x < 768; ++x) vram_[y * 1024 + x] = static_cast<u16>(0x1234 | (x & 1) << 15);
        ops().init(vram_.data());
        gl_mark_dirty_rect(0, 0, 1023, 511);
        ops().set_dither(0);
        ops().set_draw_area(0, 0, 1023, 511);
        ops().set_draw_offset(0, 0);
        ops().set_mask_bits(0, 0);
        ops().set_semi_transparency(0, 0);
        ops().set_texture_window(0);
        ops().set_texture_modulation(128, 128, 128, 1);
        ops().texture_filter(0);
    }
    void TearDown() override {
        ops().texture_filter(0);  // kept across renderer starts, the software filter with it
        gl_options_reset();
        gl_renderer_shutdown();
        ops().init(nullptr);
        sw_init(nullptr);
    }
    static const RendererBackendOps& ops() { return *gl_direct_ops(); }
    static void triangle(int x) {
        ops().draw_textured_triangle(x, 300, 0, 0, x + 40, 300, 40, 0, x, 340, 0, 40, 0, 0, 0x0108);
    }
    // Draws what the batches hold (a read-back flushes both) and packs
    // everything drawn.
    static void settle() {
        u16 p = 0;
        ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1, 1, &p), 1);
        gl_flush_dirty_union();
    }
    struct Counts {
        u64 flushes, draws;
    };
    static Counts counts() {
        const GlRasterStats& s = gl_raster_stats();
        return {s.textured_flushes, s.textured_draw_calls};
    }

    std::vector<u16> vram_;
};

using GlMirror = GlRaster;

TEST_F(GlRaster, OpaqueTrianglesShareOneDrawUntilTheTextureWindowChanges) {
    settle();
    const Counts before = counts();
    const Reasons r0 = diag();
    for (int i = 0; i < 3; ++i) triangle(100 + 50 * i);
    settle();
    EXPECT_EQ(counts().flushes - before.flushes, 1u);
    EXPECT_EQ(counts().draws - before.draws, 1u);
    EXPECT_EQ(diag()[0] - r0[0], 1u);

    // A fourth triangle under another texture window breaks the batch
    // (reason 5), unless window batching is on and mask check is off.
    struct Case {
        const char* name;
        int window_batching, mask_check;
        u64 breaks;
    };
    const Case cases[] = {{"batching off", 0, 0, 1}, {"batching on", 1, 0, 0}, {"batching on, mask check", 1, 1, 1}};
    for (const Case& c : cases) {
        set_texture_window_batching(c.window_batching);
        ops().set_mask_bits(0, c.mask_check);
        ops().set_texture_window(0);
        settle();
        const Reasons r = diag();
        const Counts at = counts();
        for (int i = 0; i < 3; ++i) triangle(100 + 50 * i);
        ops().set_texture_window(0x1 | 0x1 << 5);
        triangle(300);
        settle();
        const Reasons after = diag();
        EXPECT_EQ(after[1 + 5] - r[1 + 5], c.breaks) << c.name;
        EXPECT_EQ(counts().flushes - at.flushes, 1 + c.breaks) << c.name;
        for (int reason = 0; reason < 8; ++reason)
            if (reason != 5) EXPECT_EQ(after[1 + reason], r[1 + reason]) << c.name << " reason " << reason;
    }
    set_texture_window_batching(0);
    ops().set_mask_bits(0, 0);

    // The break is counted at its flush site.
    u32 sites[128];
    u64 site_counts[128];
    const int n = batch_sites(0, sites, site_counts, 128);
    bool found = false;
    for (int i = 0; i < n; ++i)
        if (sites[i] == 4868) found = site_counts[i] >= 2;
    EXPECT_TRUE(found);
}

// Semi-transparent textured triangles are drawn alone: mode 0 with mask
// check off in one dual-source pass, with mask check on in two passes
// (opaque texels, then semi-transparent ones); mode 2 always in two.
TEST_F(GlRaster, SemiTransparentTrianglesAreDrawnAloneInOneOrTwoPasses) {
    struct Case {
        const char* name;
        int mode, mask_check;
        u64 draws_each;
    };
    const Case cases[] = {{"mode 0", 0, 0, 1}, {"mode 0, mask check", 0, 1, 2}, {"mode 1", 1, 0, 1},
                          {"mode 2", 2, 0, 2},  {"mode 3", 3, 0, 1}};
    for (const Case& c : cases) {
        ops().set_mask_bits(0, c.mask_check);
        ops().set_semi_transparency(1, c.mode);
        settle();
        const Counts before = counts();
        const Reasons r = diag();
        triangle(100);
        triangle(100);  // the same triangle again: drawn over the first
        settle();
        EXPECT_EQ(counts().flushes - before.flushes, 2u) << c.name;
        EXPECT_EQ(counts().draws - before.draws, 2 * c.draws_each) << c.name;
        const Reasons after = diag();
        for (int reason = 1; reason < 8; ++reason) EXPECT_EQ(after[1 + reason], r[1 + reason]) << c.name;
    }
}

TEST_F(GlRaster, AnEmptyFlushDrawsAndCountsNothing) {
    settle();
    const Counts before = counts();
    const Reasons r = diag();
    u32 sites[128];
    u64 site_counts[128];
    const int n = batch_sites(0, sites, site_counts, 128);
    std::vector<u64> was(site_counts, site_counts + n);
    gl_count_flush_site(0, 4868);
    gl_flush_textured_batch();
    EXPECT_EQ(counts().flushes, before.flushes);
    EXPECT_EQ(diag(), r);
    ASSERT_EQ(batch_sites(0, sites, site_counts, 128), n);
    EXPECT_EQ(std::vector<u64>(site_counts, site_counts + n), was);
}

// An upload across both VRAM edges is staged as its four wrapped pieces.
TEST_F(GlMirror, UploadAcrossBothEdgesStagesFourRectangles) {
    settle();
    gl_upload_dirty_vram();
    ASSERT_EQ(vram_dirty_list.count, 0);
    std::vector<u16> pixels(16 * 16, 0x1234);
    ops().oversize_upload(1020, 510, 16, 16, pixels.data());
    ASSERT_EQ(vram_dirty_list.count, 4);
    const std::array<std::array<int, 4>, 4> want = {
        {{1020, 510, 1023, 511}, {0, 510, 11, 511}, {1020, 0, 1023, 13}, {0, 0, 11, 13}}};
    for (const auto& w : want) {
        bool found = false;
        for (int i = 0; i < vram_dirty_list.count; ++i) {
            const VramDirtyRect& r = vram_dirty_list.rects[i];
            found = found || (r.x0 == w[0] && r.y0 == w[1] && r.x1 == w[2] && r.y1 == w[3]);
        }
        EXPECT_TRUE(found) << w[0] << ", " << w[1] << " - " << w[2] << ", " << w[3];
    }
}

// Drawn pixels are packed into the 16-bit texture before a CLUT that reads
// them is sampled, also when the CLUT wraps past column 1023 into them, and
// not for a CLUT elsewhere.
TEST_F(GlMirror, ACLUTOverDrawnPixelsPacksThemFirst) {
    struct Case {
        const char* name;
        int clut_x;
        u64 packs;
    };
    const Case cases[] = {{"inside", 8, 1}, {"outside", 100, 0}, {"wrapping into it", 1016, 1}};
    ops().set_texture_modulation(128, 128, 128, 0);
    for (const Case& c : cases) {
        settle();
        ops().draw_flat_rect(0, 490, 32, 4, 0x7FFF);
        const u64 before = gl_raster_stats().packs;
        // A 4-bit page at (320, 0), away from what is drawn (the pack union
        // is one bounding box, the sprite's own first triangle included).
        ops().draw_textured_rect(40, 300, 16, 16, 0, 0, static_cast<u16>(c.clut_x), 491, 0x0005);
        EXPECT_EQ(gl_raster_stats().packs - before, c.packs) << c.name;
    }
}

// A page over drawn pixels packs them only when the texels the primitive
// samples lie on them: a 15-bit page at column 896 wraps onto columns 0..127,
// where the rectangle is drawn; texels 0..63 stay in columns 896..959.
TEST_F(GlMirror, APagePacksOnlyWhereItsSampledTexelsLieOnDrawnPixels) {
    struct Case {
        const char* name;
        int u0;
        u32 window;
        u64 packs;
    };
    const Case cases[] = {{"texels clear of the drawn pixels", 0, 0, 0},
                          {"texels wrapping onto them", 128, 0, 1},
                          {"a texture window (the whole page counts)", 0, 0x000001, 1}};
    ops().set_texture_modulation(128, 128, 128, 0);
    for (const Case& c : cases) {
        settle();
        ops().set_texture_window(c.window);
        ops().draw_flat_rect(0, 0, 64, 64, 0x1234);
        const u64 before = gl_raster_stats().packs;
        ops().draw_textured_rect(600, 300, 64, 32, c.u0, 0, 0, 0, 0x010E);
        EXPECT_EQ(gl_raster_stats().packs - before, c.packs) << c.name;
        ops().set_texture_window(0);
    }
}

// CPU-authoritative dual raster: the software rasterizer draws the CPU copy
// beside GL, so a drawn rectangle is in the CPU copy at once and nothing is
// read back; turning it on forgets what was waiting to be read back, and
// turning it off brings the read-back on demand again.
TEST_F(GlMirror, CpuAuthoritativeDualRasterDrawsTheCpuCopyWithoutReadBack) {
    settle();
    sync_cpu();
    const u16 red = 0x001F, blue = 0x7C00;
    ops().draw_flat_rect(10, 10, 8, 4, red);  // drawn on the GPU only
    settle();
    EXPECT_TRUE(gl_r.readback_needed);
    EXPECT_EQ(set_cpu_auth_dual(1), 1);
    EXPECT_EQ(gl_cpu_authoritative(), 1);
    EXPECT_FALSE(gl_r.readback_needed);
    sync_cpu();
    EXPECT_EQ(vram_[10 * 1024 + 10], 0) << "the GPU's pixels are not read back over the CPU copy";

    ops().draw_flat_rect(40, 20, 8, 4, blue);
    EXPECT_EQ(vram_[21 * 1024 + 43], blue) << "the software rasterizer drew the CPU copy";
    EXPECT_EQ(vram_[24 * 1024 + 43], 0);
    settle();
    EXPECT_FALSE(gl_r.readback_needed);
    u16 gpu = 0;
    ASSERT_EQ(gl_fbo_peek_queued(43, 21, 1, 1, &gpu), 1);
    EXPECT_EQ(gpu & 0x7FFF, blue) << "and GL drew it too";
    EXPECT_EQ(restage_vram_after_savestate(), 1);

    EXPECT_EQ(set_cpu_auth_dual(0), 0);
    ops().draw_flat_rect(60, 20, 4, 4, blue);
    EXPECT_EQ(vram_[21 * 1024 + 61], 0);
    settle();
    sync_cpu();
    EXPECT_EQ(vram_[21 * 1024 + 61], blue);
}

// A capture reads the displayed rectangle from the GPU when it lies inside
// VRAM (no read-back), and otherwise from the CPU copy after a read-back,
// wrapping at the VRAM edge as the software rasterizer's display read does.
TEST_F(GlMirror, CaptureDisplayHiresReadsTheGpuOrTheCpuCopy) {
    const u16 green = 0x03E0;
    ops().draw_flat_rect(1000, 100, 30, 4, green);  // clipped to columns 1000..1023
    ops().draw_flat_rect(0, 100, 2, 4, green);
    settle();
    ASSERT_TRUE(gl_r.readback_needed);
    std::vector<u32> out(64 * 4, 0);
    const auto green_at = [&](int i) { return (out[static_cast<size_t>(i)] >> 11 & 31) == 31 && (out[static_cast<size_t>(i)] >> 19 & 31) == 0; };

    EXPECT_EQ(capture_display_hires(out.data(), 64 * 4, 990, 100, 34, 4), 34 * 4);
    EXPECT_TRUE(gl_r.readback_needed) << "read from the GPU";
    EXPECT_EQ(out[0] >> 24, 0xFFu);
    EXPECT_FALSE(green_at(9));
    EXPECT_TRUE(green_at(10));
    EXPECT_TRUE(green_at(64 * 3 + 33));

    // Past column 1023 the GPU read is refused: the CPU copy, wrapped.
    std::fill(out.begin(), out.end(), 0u);
    EXPECT_EQ(capture_display_hires(out.data(), 64 * 4, 1000, 100, 40, 4), 40 * 4);
    EXPECT_FALSE(gl_r.readback_needed) << "read back first";
    EXPECT_TRUE(green_at(0));
    EXPECT_TRUE(green_at(23));
    EXPECT_TRUE(green_at(25));  // columns 0 and 1
    EXPECT_FALSE(green_at(26));
    EXPECT_EQ(out[0], sw_vram_to_argb(vram_[100 * 1024 + 1000]));

    // Refused: empty, no buffer, a pitch below the row.
    EXPECT_EQ(capture_display_hires(out.data(), 64 * 4, 0, 0, 0, 4), 0);
    EXPECT_EQ(capture_display_hires(nullptr, 64 * 4, 0, 0, 4, 4), 0);
    EXPECT_EQ(capture_display_hires(out.data(), 4 * 4 - 1, 0, 0, 4, 4), 0);
}

// After the glow-mask passes a flat draw's blend and stencil state comes
// back: blending by mode (B - F for mode 2, B + F otherwise), the mask bit
// compared (EQUAL 0, INVERT with mask set) or written (ALWAYS, reference =
// mask set, REPLACE).
TEST_F(GlRaster, RestoreDrawStatePutsBackBlendAndMaskStencil) {
    struct Case {
        int mode, mask_set, mask_check;
        bool blend;
        GLint equation, func, ref, pass;
    };
    const Case cases[] = {
        {-1, 0, 0, false, GL_FUNC_ADD, GL_ALWAYS, 0, GL_REPLACE},
        {-1, 1, 0, false, GL_FUNC_ADD, GL_ALWAYS, 1, GL_REPLACE},
        {1, 0, 1, true, GL_FUNC_ADD, GL_EQUAL, 0, GL_KEEP},
        {2, 1, 1, true, GL_FUNC_REVERSE_SUBTRACT, GL_EQUAL, 0, GL_INVERT},
        {3, 0, 0, true, GL_FUNC_ADD, GL_ALWAYS, 0, GL_REPLACE},
    };
    for (const Case& c : cases) {
        gl.Disable(GL_STENCIL_TEST);
        gl.StencilFunc(GL_NEVER, 2, 0xFF);  // what the glow passes leave
        gl.Enable(GL_BLEND);
        gl.BlendEquationSeparate(GL_FUNC_SUBTRACT, GL_FUNC_ADD);
        gl_restore_draw_state(c.mode, c.mask_set, c.mask_check);
        GLint equation = 0, func = 0, ref = 0, pass = 0, value_mask = 0, write_mask = 0;
        gl.GetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
        gl.GetIntegerv(GL_STENCIL_FUNC, &func);
        gl.GetIntegerv(GL_STENCIL_REF, &ref);
        gl.GetIntegerv(GL_STENCIL_PASS_DEPTH_PASS, &pass);
        gl.GetIntegerv(GL_STENCIL_VALUE_MASK, &value_mask);
        gl.GetIntegerv(GL_STENCIL_WRITEMASK, &write_mask);
        EXPECT_EQ(gl.IsEnabled(GL_BLEND) != 0, c.blend) << c.mode;
        if (c.blend) EXPECT_EQ(equation, c.equation) << c.mode;
        EXPECT_TRUE(gl.IsEnabled(GL_STENCIL_TEST)) << c.mode;
        EXPECT_EQ(func, c.func) << c.mode;
        EXPECT_EQ(ref, c.ref) << c.mode;
        EXPECT_EQ(pass, c.pass) << c.mode;
        EXPECT_EQ(value_mask & 1, 1);
        EXPECT_EQ(write_mask & 1, 1);
    }
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
}

// The constant colour of modes 0 (B/2 + F/2) and 3 (B + F/4): halves and
// quarters in the 8-bit basis with accurate blending, plain 0.5 and 0.25
// without it.
TEST_F(GlRaster, AccurateBlendingChoosesTheBlendConstants) {
    struct Case {
        int accurate, mode;
        float constant;
    };
    const Case cases[] = {{1, 0, 128.0f / 255.0f}, {1, 3, 64.0f / 255.0f}, {0, 0, 0.5f}, {0, 3, 0.25f}};
    ASSERT_NE(gl.GetFloatv, nullptr);
    for (const Case& c : cases) {
        accurate_blending(c.accurate);
        gl_restore_draw_state(c.mode, 0, 0);
        GLfloat colour[4] = {};
        gl.GetFloatv(GL_BLEND_COLOR, colour);
        for (float component : colour)
            EXPECT_EQ(component, c.constant) << "accurate " << c.accurate << " mode " << c.mode;
    }
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
}

// Texture filters, each against what the texels themselves give: columns of
// a 15-bit page alternating between texels whose red is 0 and 31.
class GlFilter : public GlRaster {
protected:
    static constexpr u16 kLow = 0x03E0, kHigh = 0x03FF;  // red 0 and 31, green 31
    // 128 x 16 texels at (512, 0); column i takes columns[i % size].
    static void texture(const std::vector<u16>& columns) {
        std::vector<u16> t(128 * 16);
        for (int v = 0; v < 16; ++v)
            for (int u = 0; u < 128; ++u) t[v * 128 + u] = columns[u % columns.size()];
        ops().oversize_upload(512, 0, 128, 16, t.data());
    }
    // A rectangle of two triangles at (100, 100), u 0..u1 across, v 0..16
    // down; with `three_d` the triangles carry precise positions.
    static void rect(int w, int h, int u1, bool three_d) {
        const int x0 = 100, y0 = 100, x1 = 100 + w, y1 = 100 + h;
        if (three_d) ops().set_subpixel_vertices(1, x0 << 16, y0 << 16, x1 << 16, y0 << 16, x0 << 16, y1 << 16);
        ops().draw_textured_triangle(x0, y0, 0, 0, x1, y0, u1, 0, x0, y1, 0, 16, 0, 0, 0x0108);
        if (three_d) ops().set_subpixel_vertices(1, x1 << 16, y0 << 16, x0 << 16, y1 << 16, x1 << 16, y1 << 16);
        ops().draw_textured_triangle(x1, y0, u1, 0, x0, y1, 0, 16, x1, y1, u1, 16, 0, 0, 0x0108);
    }
    // The red fields of a row of the rectangle (-1 where nothing was drawn).
    static std::vector<int> reds(int y, int w) {
        std::vector<u16> row(static_cast<size_t>(w));
        EXPECT_EQ(gl_fbo_peek_queued(100, y, w, 1, row.data()), 1);
        std::vector<int> out;
        for (u16 p : row) out.push_back(p == 0 ? -1 : p & 31);
        return out;
    }
};

TEST_F(GlFilter, BilinearMagnificationBlendsNeighboursAndLeavesTransparentTexelsOut) {
    texture({kLow, kHigh});
    ops().texture_filter(1);
    rect(64, 16, 8, false);  // 8 pixels a texel
    const std::vector<int> blended = reds(108, 64);
    int between = 0, low = 0, high = 0;
    for (int r : blended) {
        ASSERT_GE(r, 0);
        between += r > 3 && r < 28;
        low += r <= 1;
        high += r >= 30;
    }
    EXPECT_GT(between, 16);  // half of each texel's pixels lie toward a neighbour
    EXPECT_GT(low, 0);
    EXPECT_GT(high, 0);

    // Nearest sampling of the same: only the two texels.
    ops().fill(100, 100, 64, 16, 0);
    ops().texture_filter(0);
    rect(64, 16, 8, false);
    for (int r : reds(108, 64)) EXPECT_TRUE(r == 0 || r == 31) << r;

    // Transparent neighbours weigh nothing: every drawn pixel keeps its
    // texel's red, the transparent texels' pixels stay undrawn.
    ops().fill(100, 100, 64, 16, 0);
    texture({kHigh, kHigh, 0, 0});
    ops().texture_filter(1);
    rect(64, 16, 8, false);
    int drawn = 0;
    for (int r : reds(108, 64)) {
        if (r < 0) continue;
        EXPECT_EQ(r, 31);
        ++drawn;
    }
    EXPECT_GE(drawn, 28);
    EXPECT_LE(drawn, 36);
}

TEST_F(GlFilter, StableSamplingOfA3dTriangleBlendsLikeBilinear) {
    texture({kLow, kHigh});
    ops().texture_filter(2);
    rect(64, 16, 8, true);
    int between = 0;
    for (int r : reds(108, 64)) {
        ASSERT_GE(r, 0);
        between += r > 3 && r < 28;
    }
    EXPECT_GT(between, 16);
    // A 2D triangle has no footprint data: it is sampled nearest.
    ops().fill(100, 100, 64, 16, 0);
    rect(64, 16, 8, false);
    for (int r : reds(108, 64)) EXPECT_TRUE(r == 0 || r == 31) << r;
}

// Minified eight texels a pixel across: texture LOD averages the footprint
// (half the texels red 0, half red 31); nearest sampling picks one.
TEST_F(GlFilter, TextureLodAveragesTheFootprintOfAMinified3dTriangle) {
    texture({kLow, kHigh});
    struct Case {
        const char* name;
        int lod, aniso;
    };
    for (const Case& c : {Case{"box", 1, 1}, Case{"anisotropic", 1, 16}}) {
        texture_lod(c.lod, c.aniso);
        ops().fill(100, 100, 16, 16, 0);
        rect(16, 16, 128, true);
        const std::vector<int> row = reds(108, 16);
        for (int x = 2; x < 14; ++x) EXPECT_NEAR(row[static_cast<size_t>(x)], 15.5, 2.0) << c.name << " x " << x;
    }
    texture_lod(0, 1);
    ops().fill(100, 100, 16, 16, 0);
    rect(16, 16, 128, true);
    for (int r : reds(108, 16)) EXPECT_TRUE(r == 0 || r == 31) << r;
}

// Edge-directed sampling of a staircase (texels above the diagonal red 31,
// the others red 0) magnified eight times: pixels between the two colours
// appear only at the staircase's steps; nearest sampling gives none.
TEST_F(GlFilter, EdgeDirectedBlendsOnlyAlongADiagonalEdge) {
    std::vector<u16> t(16 * 16);
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) t[v * 16 + u] = u > v ? kHigh : kLow;
    ops().oversize_upload(512, 0, 16, 16, t.data());
    for (int filter : {3, 0}) {
        ops().fill(100, 100, 128, 128, 0);
        ops().texture_filter(filter);
        rect(128, 128, 16, false);
        std::vector<u16> block(128 * 128);
        ASSERT_EQ(gl_fbo_peek_queued(100, 100, 128, 128, block.data()), 1);
        int between = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const u16 p = block[static_cast<size_t>(y * 128 + x)];
                ASSERT_NE(p, 0);
                const int r = p & 31;
                if (r <= 1 || r >= 30) continue;
                ++between;
                // Within a texel of the diagonal.
                EXPECT_LE(std::abs(x - y), 12) << "filter " << filter << " at " << x << ", " << y;
            }
        if (filter == 3)
            EXPECT_GT(between, 16);
        else
            EXPECT_EQ(between, 0);
    }
}

// Filtered batches are drawn with a program of their own and nearest ones
// without its texel fetches: switching between them breaks the batch
// (reason 3) even with mask check off, and the nearest triangle drawn after
// a filtered one shows only its two texels.
TEST_F(GlFilter, FilteredAndNearestBatchesAreDrawnApart) {
    texture({kLow, kHigh});
    settle();
    const Reasons r = diag();
    const u64 flushes = gl_raster_stats().textured_flushes, filtered = gl_raster_stats().filtered_flushes;
    rect(64, 16, 8, false);  // nearest: one batch of two triangles
    ops().texture_filter(1);
    rect(64, 16, 8, false);  // filtered
    ops().texture_filter(0);
    ops().fill(100, 100, 64, 16, 0);  // the fill draws what the batch holds first
    rect(64, 16, 8, false);
    settle();
    EXPECT_EQ(gl_raster_stats().textured_flushes - flushes, 3u);
    EXPECT_EQ(gl_raster_stats().filtered_flushes - filtered, 1u);
    EXPECT_EQ(diag()[1 + 3] - r[1 + 3], 1u);  // nearest -> filtered; the fill flushed the filtered batch
    for (int x : reds(108, 64)) EXPECT_TRUE(x == 0 || x == 31) << x;
}

}  // namespace
}  // namespace gl_raster_gl_test
