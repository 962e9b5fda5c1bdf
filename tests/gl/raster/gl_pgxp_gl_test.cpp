// The GL rasterizer's precision-geometry features and the mirror's 24-bit
// handling on a real driver (Xvfb, Mesa): depth-tested triangles hide
// farther ones and clears let them through again, perspective weights map
// textures perspective-correctly, dithering at target pixels, leaving a
// 24-bit display blanks the movie's region, and the coherence log's draw,
// pack and diff entries.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "gl/gl_peek.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/gl_scale_info.h"
#include "gl/present/present_stage.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace gl_pgxp_gl_test {
namespace {

HostWindow* window() {
    static HostWindow* made = gl_test_window_make("gl pgxp test", 640, 480);
    return made;
}

constexpr u16 kRed = 0x001F, kGreen = 0x03E0, kBlue = 0x7C00;

class GlPgxp : public ::testing::Test {
protected:
    void start(int scale) {
        ASSERT_NE(window(), nullptr);
        gl_direct_ops()->set_scale(scale);
        ASSERT_TRUE(gl_test_renderer_start(window()));
        vram_.assign(1024 * 512, 0);
        ops().init(vram_.data());
        gl_mark_dirty_rect(0, 0, 1023, 511);
        ops().set_dither(0);
        ops().set_draw_area(0, 0, 1023, 511);
        ops().set_draw_offset(0, 0);
        ops().set_mask_bits(0, 0);
        ops().set_semi_transparency(0, 0);
        ops().set_texture_window(0);
        ops().set_texture_modulation(128, 128, 128, 0);
    }
    void SetUp() override {
        gl_options_reset();
        start(1);
    }
    void TearDown() override {
        gl_options_reset();
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        ops().init(nullptr);
        sw_init(nullptr);
    }
    static const RendererBackendOps& ops() { return *gl_direct_ops(); }

    // A flat triangle with precise positions (the integer ones) and a depth.
    static void flat_3d(int x0, int y0, int x1, int y1, int x2, int y2, float sz, u16 colour) {
        ops().set_subpixel_vertices(1, x0 << 16, y0 << 16, x1 << 16, y1 << 16, x2 << 16, y2 << 16);
        ops().set_vertex_depth(1, sz, sz, sz);
        ops().draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    }
    static u16 pixel(int x, int y) {
        u16 p = 0;
        EXPECT_EQ(gl_fbo_peek_queued(x, y, 1, 1, &p), 1);
        return static_cast<u16>(p & 0x7FFF);
    }

    std::vector<u16> vram_;
};

TEST_F(GlPgxp, DepthTestedTrianglesHideFartherOnesUntilAClear) {
    struct Case {
        const char* name;
        int depth_on;
        float threshold;
        float first_sz, second_sz;
        u16 want;  // at the overlap: the first (red) or the second (green)
    };
    const Case cases[] = {
        {"near first, far second: the far one is hidden", 1, 4096.0f, 2000, 3000, kRed},
        {"far first, near second", 1, 4096.0f, 3000, 2000, kGreen},
        {"depth buffering off: the later one wins", 0, 4096.0f, 2000, 3000, kGreen},
        {"a jump of 5000 clears: the far one shows", 1, 4096.0f, 2000, 7000, kGreen},
        {"no jump clears with threshold 0", 1, 0.0f, 2000, 7000, kRed},
        {"nearer than the near limit: not tested", 1, 4096.0f, 1000, 3000, kGreen},
    };
    for (const Case& c : cases) {
        set_pgxp_depth(c.depth_on);
        set_pgxp_depth_threshold(c.threshold);
        ops().fill(0, 0, 256, 256, 0);
        flat_3d(10, 10, 110, 10, 10, 110, c.first_sz, kRed);
        // Triangles of one batch are tested against the depth of earlier
        // batches only (the colour pass does not write depth): a state change
        // that flushes puts the second in a batch of its own.
        ops().set_draw_offset(0, 0);
        flat_3d(20, 20, 120, 20, 20, 120, c.second_sz, kGreen);
        EXPECT_EQ(pixel(40, 40), c.want) << c.name;
        EXPECT_EQ(pixel(100, 14), kRed) << c.name << ": only the first covers it";
        EXPECT_EQ(pixel(115, 22), kGreen) << c.name << ": only the second covers it";
        // The next case starts from a fresh arming.
        ops().set_draw_area(0, 0, 1023, 510);
        ops().set_draw_area(0, 0, 1023, 511);
    }
}

TEST_F(GlPgxp, TexturedTrianglesTakePartInTheDepthTest) {
    std::vector<u16> texels(64 * 64, kBlue);
    ops().oversize_upload(512, 0, 64, 64, texels.data());
    set_pgxp_depth(1);
    ops().set_texture_modulation(128, 128, 128, 1);
    ops().set_subpixel_vertices(1, 10 << 16, 10 << 16, 110 << 16, 10 << 16, 10 << 16, 110 << 16);
    ops().set_vertex_depth(1, 2000, 2000, 2000);
    ops().draw_textured_triangle(10, 10, 0, 0, 110, 10, 63, 0, 10, 110, 0, 63, 0, 0, 0x0108);
    flat_3d(20, 20, 120, 20, 20, 120, 3000, kGreen);
    EXPECT_EQ(pixel(40, 40), kBlue);
    u64 tested = 0, clears = 0;
    pgxp_render_stats(&tested, &clears, nullptr);
    EXPECT_EQ(tested, 2u);
    EXPECT_EQ(clears, 1u);
}

// u interpolated with weights q: at a pixel with screen barycentrics b,
// u = sum(b q u) / sum(b q), computed here independently of the renderer.
TEST_F(GlPgxp, PerspectiveWeightsMapTexturesPerspectiveCorrectly) {
    std::vector<u16> coords(256 * 64);
    for (int v = 0; v < 64; ++v)
        for (int u = 0; u < 256; ++u) coords[static_cast<size_t>(v) * 256 + u] = static_cast<u16>(u | v << 8 | 0x4000);
    ops().oversize_upload(512, 0, 256, 64, coords.data());
    ops().set_texture_modulation(128, 128, 128, 1);
    const double X[3] = {100, 356, 100}, Y[3] = {300, 300, 340}, U[3] = {0, 200, 0}, V[3] = {0, 0, 40};
    const double Q[3] = {1.0, 0.25, 1.0};
    ops().set_vertex_w(1, static_cast<float>(Q[0]), static_cast<float>(Q[1]), static_cast<float>(Q[2]));
    ops().draw_textured_triangle(100, 300, 0, 0, 356, 300, 200, 0, 100, 340, 0, 40, 0, 0, 0x0108);
    int checked = 0, wrong = 0;
    for (int x = 110; x < 330; x += 20) {
        const int y = 302;
        const double px = x + 1.0 / 64, py = y + 1.0 / 64;  // where the renderer samples a pixel
        const double area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        const double b1 = ((px - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (py - Y[0])) / area;
        const double b2 = ((X[1] - X[0]) * (py - Y[0]) - (px - X[0]) * (Y[1] - Y[0])) / area;
        const double b[3] = {1 - b1 - b2, b1, b2};
        if (b[0] < 0 || b1 < 0 || b2 < 0) continue;
        double su = 0, sv = 0, sq = 0;
        for (int k = 0; k < 3; ++k) su += b[k] * Q[k] * U[k], sv += b[k] * Q[k] * V[k], sq += b[k] * Q[k];
        const int want_u = static_cast<int>(std::floor(su / sq)), want_v = static_cast<int>(std::floor(sv / sq));
        const u16 got = pixel(x, y);
        ++checked;
        if (std::abs((got & 255) - want_u) > 1 || std::abs(((got >> 8) & 63) - want_v) > 1) {
            ++wrong;
            ADD_FAILURE() << "(" << x << ", " << y << "): u " << (got & 255) << " v " << ((got >> 8) & 63)
                          << ", want " << want_u << ", " << want_v;
        }
    }
    EXPECT_GE(checked, 8);
    EXPECT_EQ(wrong, 0);
}

// Mode 2 dithers at target pixels: at scale 2 the native pixel (x, y) packs
// the target pixel (2x, 2y), whose matrix entry is M[2y & 3][2x & 3].
TEST_F(GlPgxp, DitheringMode2FollowsTheMatrixAtTargetPixels) {
    gl_renderer_shutdown();
    start(2);
    ASSERT_EQ(gl_r.target_scale, 2);
    dithering(2);
    constexpr int kM[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    ops().set_dither(1);
    const int c = 0x0C | 0x0C << 5 | 0x0C << 10;  // 8-bit 96 in every channel
    ops().draw_shaded_triangle(512, 256, c, 560, 256, c, 512, 304, c);
    ops().draw_shaded_triangle(560, 256, c, 512, 304, c, 560, 304, c);
    std::vector<u16> got(40 * 40);
    ASSERT_EQ(gl_fbo_peek_queued(516, 260, 40, 40, got.data()), 1);
    int wrong = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            const int k = std::clamp((96 + kM[(2 * (260 + y)) & 3][(2 * (516 + x)) & 3]) / 8, 0, 31);
            if ((got[static_cast<size_t>(y) * 40 + x] & 0x7FFF) != (k | k << 5 | k << 10)) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

// A movie shown in 24 bits lives in the CPU copy; when the display leaves
// 24-bit mode the region it was shown in turns black on both sides.
TEST_F(GlPgxp, Leaving24BitBlanksTheMoviesRegion) {
    gpu_module_reset();
    ops().init(vram_.data());   // the reset handed the software side the GPU's own VRAM
    gpu_write_gp1(0x05000000);  // display start (0, 0)
    gpu_write_gp1(0x08000001);  // 320 wide, 15-bit
    ops().fill(0, 0, 640, 300, kGreen);
    EXPECT_EQ(pixel(100, 100), kGreen);
    gpu_write_gp1(0x08000011);  // 24-bit
    ASSERT_EQ(gpu_display_is_24bit(), 1);
    DisplayArea area;
    gpu_get_display_area(&area);
    const int l = std::max((area.width * 3 + 1) / 2, 8), f = std::max(area.height, 1);
    std::vector<u16> frame(static_cast<size_t>(l) * f, 0x1234);
    ops().oversize_upload(0, 0, l, f, frame.data());
    EXPECT_EQ(gl_display24(), 1);
    EXPECT_EQ(ops().vram_read(100, 100), 0x1234) << "the CPU copy holds the movie";
    EXPECT_EQ(pixel(100, 100), kGreen) << "the movie frame is not staged for the GL side";
    gpu_write_gp1(0x08000001);
    ops().poke(1000, 500, 1);  // the next operation notices the change
    EXPECT_EQ(gl_display24(), 0);
    EXPECT_EQ(pixel(100, 100), 0);
    EXPECT_EQ(pixel(l - 1, f - 1), 0);
    EXPECT_EQ(ops().vram_read(100, 100), 0) << "the read-back brings the black over";
    EXPECT_EQ(pixel(l + 8, 10), kGreen) << "outside the displayed area";
    gpu_module_reset();
}

TEST_F(GlPgxp, CoherenceLogHasDrawPackAndDiffEntries) {
    const u64 start = coh_total();
    ops().draw_flat_triangle(10, 480, 40, 480, 10, 500, kRed);
    ops().set_texture_modulation(128, 128, 128, 1);
    ops().draw_textured_rect(300, 300, 16, 16, 0, 0, 0, 480, 0x0005);  // its CLUT lies in what was drawn
    sync_cpu();
    VramDiffResult diff{};
    ASSERT_EQ(vram_diff(&diff), 1);
    EXPECT_EQ(diff.mismatches, 0u);
    EXPECT_EQ(diff.min_x, 1024);
    EXPECT_EQ(diff.max_y, -1);
    bool draw = false, pack = false, diffed = false;
    for (u64 seq = start; seq < coh_total(); ++seq) {
        CohRecord r{};
        ASSERT_EQ(coh_get(seq, &r), 1);
        if (r.kind == COH_DRAW && r.x0 == 10 && r.y0 == 480 && r.x1 == 40 && r.y1 == 500) draw = true;
        if (r.kind == COH_PACK && r.x0 <= 10 && r.y0 <= 480 && r.x1 >= 40) pack = true;
        if (r.kind == COH_DIFF && r.x0 == 0 && r.y0 == 0 && r.x1 == 1023 && r.y1 == 511) diffed = true;
    }
    EXPECT_TRUE(draw);
    EXPECT_TRUE(pack);
    EXPECT_TRUE(diffed);
}

}  // namespace
}  // namespace gl_pgxp_gl_test
