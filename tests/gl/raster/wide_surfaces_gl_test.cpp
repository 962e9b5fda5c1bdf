// Native-wide surfaces on a real GPU driver (Xvfb, Mesa): the widescreen
// layer's 16:9 scene drawn through the GL backend against the software
// rasterizer's wide buffer, its present in the window against a reviewed
// golden, and the edge cases of the backend's wide slots.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_route.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_raster.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_thread.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/png_writer.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "core/gte/gte.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "diag/server/dbg_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"
#include "shell/frame/frame.h"
#include "shell/scoped_env.h"
#include "tests/gl/gl_test_window.h"
#include "png_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace wide_surfaces_gl_test {
namespace {

namespace stdfs = std::filesystem;
using png_picture::Picture;

HostWindow* wide_test_window() {
    static HostWindow* window = gl_test_window_make("wide surfaces test", 640, 360);
    return window;
}

u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }
void gp0(std::initializer_list<u32> words) {
    for (u32 w : words) gpu_write_gp0(w);
}

// The widescreen layer's 16:9 scene (its golden test draws the same): a 4:3
// world, part of it reaching past the display's edges, and a HUD that moves
// into the side bands.
void world() {
    gp0({0x60401810, xy(0, 0), xy(320, 240)});
    gp0({0x38206020, xy(-60, 140), 0x00104010, xy(380, 140), 0x00408040, xy(-60, 240), 0x00206020, xy(380, 240)});
    gp0({0x3000C0FF, xy(160, 60), 0x000060C0, xy(120, 170), 0x00004080, xy(200, 170)});
    gp0({0x200080C0, xy(-40, 110), xy(20, 110), xy(-10, 170)});
    gp0({0x40FFFFFF, xy(0, 140), xy(319, 140)});
}
void hud() {
    gp0({0x600000E0, xy(8, 8), xy(40, 12)});
    gp0({0x7800E0E0, xy(296, 8)});
    gp0({0x70E0E0E0, xy(156, 222)});
    gp0({0x7000E000, xy(304, 224)});
}

// The window's picture as the last present captured it: BGRA rows, bottom
// first, of the drawable's size.
std::vector<u32> shown(int* w, int* h) {
    present_drawable_size(w, h);
    std::vector<u32> bgra(static_cast<size_t>(*w) * *h);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, present_texture_framebuffer());
    gl.ReadPixels(0, 0, *w, *h, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return bgra;
}

// A game's object cull at the screen's left edge: the object's anchor goes
// through RTPS (identity rotation, H 256, OFX 160, OFY 120), its screen x is
// tested with bltz at `kRescueSite` the way compiled code asks (the branch
// rule of its host slot), and a kept object is drawn as a green 20 x 40 quad
// around it. The anchor at world x -190 lands at screen x -30: off the 4:3
// screen, inside the widened one.
constexpr u32 kRescueSite = 0x80031000u, kBltzA0 = 0x04800003u;
void edge_object_scene() {
    gp0({0x60402010, xy(0, 0), xy(320, 240)});
    CpuContext ctx{};
    for (u32 r : {0u, 2u, 4u}) gte_write_ctrl(&ctx, r, 0x1000);
    gte_write_ctrl(&ctx, 26, 0x100);
    gte_write_ctrl(&ctx, 24, 160u << 16);
    gte_write_ctrl(&ctx, 25, 120u << 16);
    gte_write_data(&ctx, 0, static_cast<u16>(-190));
    gte_write_data(&ctx, 1, 0x100);
    gte_execute_plain(&ctx, 0x4A080001);  // RTPS, sf
    const u32 sxy = gte_read_data(&ctx, 14);
    const s32 sx = static_cast<s16>(sxy), sy = static_cast<s16>(sxy >> 16);
    if (gpu_ws_branch_keep_rule(kRescueSite, kBltzA0, sx, sx < 0 ? 1 : 0)) return;  // culled
    gp0({0x2800C000, xy(sx - 10, sy - 20), xy(sx + 10, sy - 20), xy(sx - 10, sy + 20), xy(sx + 10, sy + 20)});
}

// 0xAARRGGBB rows as an RGB picture.
Picture picture(const std::vector<u32>& argb, int width, int height) {
    Picture p{width, height, {}};
    p.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        p.rgb[i * 3] = static_cast<unsigned char>(argb[i] >> 16);
        p.rgb[i * 3 + 1] = static_cast<unsigned char>(argb[i] >> 8);
        p.rgb[i * 3 + 2] = static_cast<unsigned char>(argb[i]);
    }
    return p;
}

class WideSurfaces : public ::testing::Test {
protected:
    void TearDown() override {
        backend_set_wide_surface(0, 0);
        gpu_ws_module_reset();
        render_select_backend(RENDERER_SOFTWARE);
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        sw_init(nullptr);
    }
    void start_gl(int scale) {
        gl_direct_ops()->set_scale(scale);
        ASSERT_TRUE(gl_test_renderer_start(wide_test_window()));
    }
    // The GPU with the backend, a 320 x 240 display at x 0 and native-wide
    // 16:9 with the HUD corner rule.
    static void start_gpu(const RendererBackendOps* ops) {
        frame_counter = 0;
        render_use_backend(ops);
        gpu_ws_census_enable(false);
        sw_set_exact_mode(0);
        sw_texture_filter(0);
        gpu_module_reset();
        if (ops == sw_backend_ops()) backend_set_scale(1);
        gpu_ws_module_reset();
        mem_reset();
        gpu_write_gp1(0x03000000);
        gpu_write_gp1(0x08000001);
        gpu_write_gp1(0x05000000);
        gpu_ws_set_full_2d(true);
        gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000});
        gpu_ws_set_nw_hud_corners(true);
        gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    }
    static Picture wide_picture(int scale) {
        const int width = gpu_ws_surface_width() * scale, height = 240 * scale;
        std::vector<u32> argb(static_cast<size_t>(width) * height);
        EXPECT_GT(backend_render_wide_display(argb.data(), width * 4, 0, 0, 240), 0);
        return picture(argb, width, height);
    }
    ScopedEnv env_;
};

TEST_F(WideSurfaces, SixteenByNineSceneMatchesTheSoftwareWideBuffer) {
    start_gpu(sw_backend_ops());
    ASSERT_EQ(gpu_ws_surface_width(), 426);
    world();
    hud();
    const Picture want = wide_picture(1);

    start_gl(1);
    start_gpu(gl_direct_ops());
    world();
    hud();
    EXPECT_NE(gl_wide_framebuffer_for_key(0), 0u);
    const Picture got = wide_picture(1);
    ASSERT_EQ(got.width, want.width);
    const png_picture::Comparison c = png_picture::compare_within_step(want, got);
    EXPECT_EQ(c.unexplained, 0u);
    EXPECT_LE(c.differing * 100, static_cast<size_t>(want.width) * want.height) << c.differing << " differ";
    // The HUD's health bar sits in the left band, outside VRAM's display.
    const unsigned char* bar = &got.rgb[(10 * static_cast<size_t>(got.width) + 20) * 3];
    EXPECT_EQ(bar[0], 0xE0);
}

// A HUD element (here marked by the wide-path decision's address selection,
// as a HUD tag marks it) is stretched about the display's centre on the
// native-wide surface, as the software wide buffer stretches it: on the
// 426-column surface of a 320-column display by 426 / 320, so the quad over
// columns 0..160 covers wide columns 0..213. Drawn directly and through the
// render thread.
TEST_F(WideSurfaces, AHudQuadIsStretchedAsInTheSoftwareWideBuffer) {
    constexpr u32 kHudSource = 0x1000;
    const auto scene = [] {
        world();
        gpu_ws_set_dbg_selection(1, kHudSource, kHudSource + 4, 0);
        gpu_st.gp0_next_source_addr = kHudSource;
        gp0({0x280000E0, xy(0, 16), xy(160, 16), xy(0, 48), xy(160, 48)});
        gpu_st.gp0_next_source_addr = 0xFFFFFFFFu;
        gp0({0x6000E000, xy(100, 200), xy(40, 12)});  // not selected: drawn where it is
        gpu_ws_set_dbg_selection(0, 0, 0, 0);
    };
    start_gpu(sw_backend_ops());
    scene();
    const Picture want = wide_picture(1);
    const auto red_at = [](const Picture& p, int x, int y) {
        const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
        return px[0] >= 0xE0 && px[1] == 0 && px[2] == 0;
    };
    ASSERT_TRUE(red_at(want, 2, 30) && red_at(want, 211, 30) && !red_at(want, 215, 30)) << "the reference stretch";
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "direct");
        start_gl(1);
        start_gpu(gl_direct_ops());
        if (threaded) {
            render_select_backend(RENDERER_OPENGL);
            ASSERT_EQ(render_thread_start(1), 1);
            gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10});  // the wide surface again, through the ring
        }
        scene();
        const Picture got = wide_picture(1);
        if (threaded) render_thread_stop();
        ASSERT_EQ(got.width, want.width);
        EXPECT_TRUE(red_at(got, 2, 30)) << "the quad's left end moved into the side band";
        EXPECT_TRUE(red_at(got, 211, 30));
        EXPECT_FALSE(red_at(got, 215, 30));
        const png_picture::Comparison c = png_picture::compare_within_step(want, got);
        EXPECT_EQ(c.unexplained, 0u);
        EXPECT_LE(c.differing * 100, static_cast<size_t>(want.width) * want.height) << c.differing << " differ";
        TearDown();
    }
}

// The game description's flat backdrop: an untextured band across the
// display takes the backdrop stretch on the native-wide surface and so fills
// its side columns, as the software wide buffer stretches a primitive its
// wide-path decision selects (here every untextured one); a textured quad at
// the display's left edge keeps its place (stretched it would reach wide
// column 80, across the side columns 0..52). Drawn directly and through the
// render thread; without the flat backdrop the band stays out of the side
// columns. (The present takes the 4:3 centre from VRAM.)
TEST_F(WideSurfaces, AFlatBackdropIsStretchedAsInTheSoftwareWideBuffer) {
    const auto scene = [] {
        gpu_ws_set_nw_hud_corners(false);
        gp0({0x280000C0, xy(0, 60), xy(320, 60), xy(0, 100), xy(320, 100)});
        gp0({0xA0000000, xy(640, 0), xy(16, 16)});
        for (int i = 0; i < 16 * 16 / 2; ++i) gpu_write_gp0(0x83E083E0u);
        const u32 page = 10 | 2 << 7;  // x 640, 15-bit
        gp0({0x2D808080, xy(0, 140), 0, xy(60, 140), page << 16 | 15, xy(0, 200), 15 << 8, xy(60, 200),
             15 << 8 | 15});
    };
    const auto red_at = [](const Picture& p, int x, int y) {
        const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
        return px[0] >= 0xC0 && px[1] == 0 && px[2] == 0;
    };
    const auto green_at = [](const Picture& p, int x, int y) {
        const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
        return px[0] == 0 && px[1] >= 0xF0 && px[2] == 0;
    };
    // The band's side columns; the textured quad over wide columns 53..112.
    const auto band_sides = [&](const Picture& p) { return red_at(p, 2, 80) && red_at(p, 423, 80); };
    const auto quad_in_place = [&](const Picture& p) {
        return !green_at(p, 20, 170) && green_at(p, 56, 170) && green_at(p, 110, 170) && !green_at(p, 116, 170);
    };
    start_gpu(sw_backend_ops());
    ASSERT_EQ(gpu_ws_surface_width(), 426);
    gpu_ws_set_dbg_selection(8, 0, 0, 0);  // untextured primitives take the wide path
    scene();
    gpu_ws_set_dbg_selection(0, 0, 0, 0);
    const Picture want = wide_picture(1);
    ASSERT_TRUE(band_sides(want) && red_at(want, 200, 80)) << "the reference stretch";
    ASSERT_TRUE(quad_in_place(want));
    const struct {
        bool flat_backdrop, threaded;
    } runs[] = {{true, false}, {true, true}, {false, false}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.flat_backdrop ? "flat backdrop" : "no flat backdrop") +
                     (run.threaded ? ", threaded" : ", direct"));
        start_gl(1);
        start_gpu(gl_direct_ops());
        gpu_ws_set_nw_flat_backdrop(run.flat_backdrop);
        if (run.threaded) {
            render_select_backend(RENDERER_OPENGL);
            ASSERT_EQ(render_thread_start(1), 1);
            gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10});  // the wide surface again, through the ring
        }
        scene();
        const Picture got = wide_picture(1);
        if (run.threaded) render_thread_stop();
        ASSERT_EQ(got.width, want.width);
        EXPECT_TRUE(quad_in_place(got));
        if (run.flat_backdrop) {
            EXPECT_TRUE(band_sides(got));
            const png_picture::Comparison c = png_picture::compare_within_step(want, got);
            EXPECT_EQ(c.unexplained, 0u);
            EXPECT_LE(c.differing * 100, static_cast<size_t>(want.width) * want.height) << c.differing << " differ";
        } else {
            EXPECT_TRUE(!red_at(got, 2, 80) && !red_at(got, 423, 80) && red_at(got, 60, 80));
        }
        TearDown();
    }
}

// Native-wide 16:9 with the widened cull: the object the 4:3 cull drops at
// the left edge is kept through the NCLIP rescue and drawn in the left band
// (wide x 13..32 at the side extra of 53), by the software wide buffer and
// the GL surface alike; without the rescue site the band shows the backdrop.
TEST_F(WideSurfaces, AnObjectCulledAtTheWidenedEdgeIsDrawnThroughTheRescue) {
    const auto scene = [](bool rescue) {
        gpu_ws_set_nw_hud_corners(false);
        gpu_ws_set_precise_nclip(true);
        gte_reset();
        const u32 site[1] = {kRescueSite}, word[1] = {kBltzA0};
        gpu_ws_set_nclip_rescue_sites(site, word, rescue ? 1 : 0);
        edge_object_scene();
    };
    const auto at = [](const Picture& p, int x, int y) {
        const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
        return static_cast<u32>(c[0]) << 16 | static_cast<u32>(c[1]) << 8 | c[2];
    };
    start_gpu(sw_backend_ops());
    ASSERT_EQ(gpu_ws_surface_width(), 426);
    scene(false);
    const Picture culled = wide_picture(1);
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 0u);
    scene(true);
    const Picture want = wide_picture(1);
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 1u);
    // The backdrop (0x10, 0x20, 0x40) and the quad's green (0x00, 0xC0, 0x00)
    // as 15-bit colours widen them: only the top five bits of each count.
    const auto top5 = [](u32 rgb) { return rgb & 0xF8F8F8u; };
    const u32 backdrop = at(culled, 23, 120);
    EXPECT_EQ(top5(backdrop), 0x102040u) << std::hex << backdrop;
    EXPECT_EQ(top5(at(want, 23, 120)), 0x00C000u) << std::hex << at(want, 23, 120);
    EXPECT_EQ(at(want, 23, 60), backdrop) << "the quad spans rows 100..139";
    EXPECT_EQ(at(want, 40, 120), backdrop) << "and wide columns 13..32";

    start_gl(1);
    start_gpu(gl_direct_ops());
    scene(true);
    const Picture got = wide_picture(1);
    ASSERT_EQ(got.width, want.width);
    EXPECT_EQ(top5(at(got, 23, 120)), 0x00C000u) << std::hex << at(got, 23, 120);
    const png_picture::Comparison c = png_picture::compare_within_step(want, got);
    EXPECT_EQ(c.unexplained, 0u);
    gte_reset();
}

// A triangle 1,100 columns wide, which the GPU drops, is recovered onto the
// native-wide surface with projection correction on when the precision
// shadow holds its vertices at its packet's words; the ws_nw debug command
// answers the recoveries in oversize_triangles, directly and through the
// render thread. The same packet from words the shadow does not hold is
// dropped and not counted.
TEST_F(WideSurfaces, TheWsNwCommandCountsTheRecoveredWideTriangles) {
    // The reply's oversize_triangles; -1 without it.
    const auto oversize = [](const std::string& request) {
        dbg_dispatch_line(request.c_str());
        const std::string reply = dbg_reply_text(nullptr);
        const size_t at = reply.find("\"oversize_triangles\":");
        long long n = -1;
        if (at != std::string::npos) std::sscanf(reply.c_str() + at, "\"oversize_triangles\":%lld", &n);
        return n;
    };
    constexpr u32 kPacket = 0x80010000u, kUntracked = 0x80020000u;
    const int vx[3] = {-500, 600, 50}, vy[3] = {20, 20, 200};
    const u32 words[4] = {0x200000C0, xy(vx[0], vy[0]), xy(vx[1], vy[1]), xy(vx[2], vy[2])};
    const auto send = [&](u32 address) {
        for (u32 i = 0; i < 4; ++i) {
            gpu_set_gp0_source_addr(address + 4 * i);
            gpu_write_gp0(words[i]);
        }
        gpu_set_gp0_source_addr(0xFFFFFFFFu);
    };
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "direct");
        start_gl(1);
        render_select_backend(RENDERER_OPENGL);
        start_gpu(gl_direct_ops());
        const long long before = oversize("{\"cmd\":\"ws_nw\",\"id\":1,\"projection_correction\":1}");
        ASSERT_GE(before, 0);
        for (int k = 0; k < 3; ++k) {
            PgxpShadowRecord* r = pgxp_shadow_slot(kPacket + 4u * static_cast<u32>(k + 1));
            ASSERT_NE(r, nullptr);
            *r = PgxpShadowRecord{vx[k] * 65536, vy[k] * 65536, 0x100, PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID,
                                  words[k + 1], pgxp_generation(), {}};
        }
        if (threaded) {
            ASSERT_EQ(render_thread_start(1), 1);
            gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10});  // the wide surface again, through the ring
        }
        send(kUntracked);
        EXPECT_EQ(oversize("{\"cmd\":\"ws_nw\",\"id\":2}"), before) << "a dropped triangle";
        send(kPacket);
        send(kPacket);
        EXPECT_EQ(oversize("{\"cmd\":\"ws_nw\",\"id\":3}"), before + 2) << "two recovered triangles";
        if (threaded) render_thread_stop();
        oversize("{\"cmd\":\"ws_nw\",\"id\":4,\"projection_correction\":0}");
        TearDown();
    }
}

TEST_F(WideSurfaces, PresentShowsTheWideSurfaceInTheWindow) {
    start_gl(2);
    start_gpu(gl_direct_ops());
    set_display_aspect(16, 9);
    world();
    hud();
    ASSERT_EQ(present_oversize_wide(0, 0, 240, 0), 1);
    EXPECT_EQ(present_oversize_wide(64, 0, 240, 0), 0);  // no surface carries that key
    int w = 0, h = 0;
    ASSERT_EQ(present_capture_state(), 1);
    const std::vector<u32> bgra = shown(&w, &h);
    // Rows bottom first in GL: top first for the picture.
    std::vector<u32> rows(bgra.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(&bgra[static_cast<size_t>(h - 1 - y) * w], w, &rows[static_cast<size_t>(y) * w]);
    const Picture got = picture(rows, w, h);
    const stdfs::path golden = stdfs::path(KELVANE_SOURCE_DIR) / "tests" / "gl" / "golden" / "native_wide_present.png";
    const Picture want = png_picture::load_png(golden);
    if (want.rgb.empty()) {
        const std::string out = std::string(KELVANE_BINARY_DIR) + "/native_wide_present.png";
        if (std::FILE* f = std::fopen(out.c_str(), "wb")) {
            png_write_rgb(f, got.rgb.data(), static_cast<u32>(w), static_cast<u32>(h));
            std::fclose(f);
        }
        FAIL() << "no golden picture; wrote " << out << " for review";
    }
    ASSERT_EQ(want.width, got.width);
    ASSERT_EQ(want.height, got.height);
    EXPECT_EQ(want.rgb, got.rgb);
    set_display_aspect(4, 3);
}

// Bloom on a native-wide present: the glow mask takes the wide buffer's
// stencil for the side bands and the VRAM surface's for the centre, which
// the present copies from VRAM.
TEST_F(WideSurfaces, BloomGlowsInTheCentreAndTheSideBandsOfAWidePresent) {
    start_gl(1);
    start_gpu(gl_direct_ops());
    set_display_aspect(16, 9);
    testing::internal::CaptureStdout();
    set_bloom(1.0f);
    testing::internal::GetCapturedStdout();
    gp0({0x60000000, xy(-60, 0), xy(440, 240)});
    gp0({0xE1000020});  // mode 1: add
    gp0({0x2AC0C0C0, xy(100, 60), xy(200, 60), xy(100, 180), xy(200, 180)});  // the centre
    gp0({0x2AC0C0C0, xy(-50, 60), xy(-10, 60), xy(-50, 180), xy(-10, 180)});  // the left band
    const u64 runs = gl_postfx.bloom_runs;
    ASSERT_EQ(present_oversize_wide(0, 0, 240, 0), 1);
    EXPECT_EQ(gl_postfx.bloom_runs, runs + 1);
    int w = 0, h = 0;
    const std::vector<u32> bgra = shown(&w, &h);
    // 426 x 240 shown at 1.5x in the 640 x 360 window: the band's quad over
    // window columns 4..64, the centre's over 229..379, rows 90..270.
    const auto glowing = [&](int x0, int x1) {
        int n = 0;
        for (int y = 100; y < 260; ++y)
            for (int x = x0; x < x1; ++x) n += ((bgra[static_cast<size_t>(h - 1 - y) * w + x] >> 16) & 0xFF) > 192;
        return n;
    };
    EXPECT_GT(glowing(10, 60), 50 * 160 / 2) << "the side band's quad glows";
    EXPECT_GT(glowing(240, 370), 130 * 160 / 2) << "the centre's quad glows";
    set_bloom(0.0f);
    set_display_aspect(4, 3);
}

// The wide queue only defers the native-wide surface's draws: the scene,
// with textured, blended and mask-checked batches added, leaves the same
// wide picture whether its draws wait in the queue or are made with their
// batch (PSX_GL_WIDE_QUEUE=0).
TEST_F(WideSurfaces, QueuedWideDrawsGiveThePictureOfImmediateOnes) {
    const auto scene = [] {
        world();
        gp0({0xA0000000, xy(640, 0), xy(16, 16)});
        for (int i = 0; i < 16 * 16 / 2; ++i)
            gpu_write_gp0(i % 8 == 3 ? 0x80007C1Fu : static_cast<u32>(0x03E0 + i % 31) * 0x10001u);
        const u32 page = 10 | 2 << 7 | 1 << 5;  // x 640, 15-bit, mode 1
        gp0({0x2C808080, xy(-30, 30), page << 16 | 0, xy(90, 40), 15, xy(-20, 150), 15 << 8, xy(100, 160), 15 << 8 | 15});
        gp0({0x2E808080, xy(250, 20), page << 16 | 0, xy(360, 30), 15, xy(240, 120), 15 << 8, xy(350, 130), 15 << 8 | 15});
        gp0({0xE1000040});  // mode 2 for the untextured semi-transparent triangle
        gp0({0x2200F040, xy(200, 100), xy(400, 120), xy(260, 230)});
        gp0({0xE6000003});  // set and check the mask bit
        gp0({0x6000FF00, xy(280, 25), xy(60, 40)});
        gp0({0xE6000000});
        hud();
    };
    std::vector<Picture> pictures;
    std::vector<u64> pushed;
    for (const char* queue : {"0", "1"}) {
        SCOPED_TRACE(queue);
        env_.set("PSX_GL_WIDE_QUEUE", queue);
        start_gl(2);
        start_gpu(gl_direct_ops());
        const u64 before = gl_wide_queue_stats().pushes;
        scene();
        EXPECT_NE(gl_wide_framebuffer_for_key(0), 0u);
        pictures.push_back(wide_picture(2));
        pushed.push_back(gl_wide_queue_stats().pushes - before);
        TearDown();
    }
    EXPECT_EQ(pushed[0], 0u);
    EXPECT_GT(pushed[1], 3u);
    ASSERT_EQ(pictures[0].width, pictures[1].width);
    EXPECT_TRUE(pictures[0].rgb == pictures[1].rgb);
    // The side columns were drawn: not a cleared surface.
    EXPECT_NE(std::count(pictures[1].rgb.begin(), pictures[1].rgb.end(), 0), static_cast<long>(pictures[1].rgb.size()));
}

// A filtered batch's queued native-wide draw is replayed with the filtering
// program and that program's uniforms, also between nearest batches in the
// same queue: the same wide picture as with the draws made at once, and not
// the nearest one.
TEST_F(WideSurfaces, QueuedFilteredDrawsGiveThePictureOfImmediateOnes) {
    const auto scene = [](int filter) {
        const RendererBackendOps* ops = gl_direct_ops();
        world();
        gp0({0xA0000000, xy(640, 0), xy(16, 16)});
        for (int i = 0; i < 16 * 16 / 2; ++i)
            gpu_write_gp0(i % 8 == 3 ? 0x83FF83E0u : 0x03FF03E0u);  // red 0 and 31 by column, some semi-transparent
        const u32 page = 10 | 2 << 7 | 1 << 5;  // x 640, 15-bit, mode 1
        ops->texture_filter(filter);
        gp0({0x2E808080, xy(-40, 30), 0, xy(90, 40), page << 16 | 15, xy(-30, 150), 15 << 8, xy(100, 160), 15 << 8 | 15});
        ops->texture_filter(0);
        gp0({0x2C808080, xy(120, 40), 0, xy(200, 40), page << 16 | 15, xy(120, 120), 15 << 8, xy(200, 120), 15 << 8 | 15});
        ops->texture_filter(filter);
        gp0({0x2C808080, xy(250, 20), 0, xy(370, 30), page << 16 | 15, xy(240, 130), 15 << 8, xy(360, 140), 15 << 8 | 15});
        ops->texture_filter(0);
        hud();
    };
    std::vector<Picture> pictures;
    std::vector<u64> pushed;
    struct Run {
        const char* queue;
        int filter;
    };
    for (const Run run : {Run{"0", 1}, Run{"1", 1}, Run{"1", 0}}) {
        SCOPED_TRACE(std::string(run.queue) + " filter " + std::to_string(run.filter));
        env_.set("PSX_GL_WIDE_QUEUE", run.queue);
        start_gl(2);
        start_gpu(gl_direct_ops());
        const u64 before = gl_wide_queue_stats().pushes, filtered = gl_raster_stats().filtered_flushes;
        scene(run.filter);
        EXPECT_NE(gl_wide_framebuffer_for_key(0), 0u);
        pictures.push_back(wide_picture(2));
        pushed.push_back(gl_wide_queue_stats().pushes - before);
        if (run.filter)
            EXPECT_GE(gl_raster_stats().filtered_flushes - filtered, 2u);
        else
            EXPECT_EQ(gl_raster_stats().filtered_flushes - filtered, 0u);
        TearDown();
    }
    EXPECT_EQ(pushed[0], 0u);
    EXPECT_GT(pushed[1], 3u);
    ASSERT_EQ(pictures[0].width, pictures[1].width);
    EXPECT_TRUE(pictures[0].rgb == pictures[1].rgb);
    ASSERT_EQ(pictures[1].width, pictures[2].width);
    EXPECT_FALSE(pictures[1].rgb == pictures[2].rgb);  // the filters show in the wide surface
}

// The present copies VRAM's centre into the wide surface, colour only: a
// mask bit that arrived that way (here from a CPU upload) is restaged into
// the surface's stencil before the next mask-checked batch, which then
// leaves it alone on the wide surface as on VRAM.
TEST_F(WideSurfaces, AMaskBitCopiedIntoTheCentreIsRestagedBeforeAMaskCheckedDraw) {
    start_gl(2);
    start_gpu(gl_direct_ops());
    set_wide_fast(0);
    world();
    gp0({0xA0000000, xy(100, 100), xy(16, 16)});
    for (int i = 0; i < 16 * 16 / 2; ++i) gpu_write_gp0(0x801F801Fu);  // red, mask bit set
    gp0({0xE6000002});  // mask check on
    const u64 before = gl_wide_restage_stats().restages;
    ASSERT_EQ(present_oversize_wide(0, 0, 240, 0), 1);
    const GLuint surface = gl_wide_framebuffer_for_key(0);
    ASSERT_NE(surface, 0u);
    gp0({0x6000FF00, xy(90, 90), xy(40, 40)});  // green over the block
    gl_flush_flat_batch();
    gl_flush_wide_queue();  // the surface's own draw waits in the wide queue
    EXPECT_EQ(gl_wide_restage_stats().restages, before + 1);
    const auto pixel = [](GLuint fb, int x, int y) {
        u32 p = 0;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        gl.ReadPixels(x * 2, y * 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return p & 0xFFFFFF;  // 0xBBGGRR
    };
    const int side = gl_wide_side_extension();
    EXPECT_EQ(pixel(gl_r.target_fb, 108, 108), 0x0000F8u);
    EXPECT_EQ(pixel(surface, side + 108, 108), 0x0000F8u);  // kept by the mask bit
    EXPECT_EQ(pixel(surface, side + 95, 95), 0x00F800u);
    set_wide_fast(1);
}

// The slots' edge cases on the backend table itself.
class WideSlots : public WideSurfaces {
protected:
    void SetUp() override {
        start_gl(GetScale());
        vram_.assign(1024 * 512, 0);
        gl_direct_ops()->init(vram_.data());
        ops_ = gl_direct_ops();
    }
    void TearDown() override {
        WideSurfaces::TearDown();
        gl_direct_ops()->init(nullptr);  // vram_ goes with the test
    }
    virtual int GetScale() const { return 1; }
    const RendererBackendOps* ops_ = nullptr;
    std::vector<u16> vram_;
};

// Projected oversize drawing needs a current wide surface, and neither HD
// texture mode nor a 24-bit display.
TEST_F(WideSlots, ProjectedOversizeAppliesOnACurrentWideSurfaceOnly) {
    EXPECT_FALSE(gl_projected_oversize_enabled()) << "no wide surface";
    ops_->set_wide_surface(427, 53);
    ops_->begin_wide_buffer(0);
    ASSERT_NE(gl_selected_wide_framebuffer(), 0u);
    EXPECT_TRUE(gl_projected_oversize_enabled());
    present_d24(1);
    EXPECT_FALSE(gl_projected_oversize_enabled()) << "24-bit display";
    present_d24(0);
    set_hd_texture_mode(1);
    EXPECT_FALSE(gl_projected_oversize_enabled()) << "HD texture mode";
    set_hd_texture_mode(0);
    ops_->end_wide_buffer();
    EXPECT_FALSE(gl_projected_oversize_enabled()) << "released";
}

TEST_F(WideSlots, FourSurfacesAtMostAndAWidthChangeFreesThem) {
    ops_->set_wide_surface(427, 53);
    for (int key : {0, 100, 200, 300}) {
        ops_->begin_wide_buffer(key);
        EXPECT_NE(gl_selected_wide_framebuffer(), 0u) << key;
    }
    ops_->begin_wide_buffer(400);  // a fifth display stays 4:3
    EXPECT_EQ(gl_selected_wide_framebuffer(), 0u);
    ops_->begin_wide_buffer(100);
    EXPECT_EQ(gl_selected_wide_framebuffer(), gl_wide_framebuffer_for_key(100));

    ops_->set_wide_surface(427, 60);  // the same width keeps them
    EXPECT_NE(gl_wide_framebuffer_for_key(300), 0u);
    ops_->set_wide_surface(480, 60);
    for (int key : {0, 100, 200, 300}) EXPECT_EQ(gl_wide_framebuffer_for_key(key), 0u) << key;
    EXPECT_EQ(gl_selected_wide_framebuffer(), 0u);
    ops_->begin_wide_buffer(400);
    EXPECT_NE(gl_selected_wide_framebuffer(), 0u);
    EXPECT_EQ(gl_wide_surface_info(0).key, 400);
}

TEST_F(WideSlots, TheWideWindowStoresZerosWhenOffAndFlushesOnlyOnAChange) {
    const auto pending_triangle = [&] { ops_->draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7FFF); };
    const auto flushes = [] { return gl_raster_stats().flat_flushes; };
    pending_triangle();
    u64 before = flushes();
    ops_->set_wide_window(1, 4, 2, 3);
    EXPECT_EQ(flushes(), before + 1);
    pending_triangle();
    before = flushes();
    ops_->set_wide_window(1, 4, 2, 3);
    EXPECT_EQ(flushes(), before);
    ops_->set_wide_window(0, 9, 9, 9);
    EXPECT_EQ(flushes(), before + 1);
    int x_offset = -1, left = -1, right = -1;
    gl_wide_window(&x_offset, &left, &right);
    EXPECT_EQ(x_offset + left + right, 0);
    pending_triangle();
    before = flushes();
    ops_->set_wide_window(0, 1, 2, 3);
    EXPECT_EQ(flushes(), before);
}

TEST_F(WideSlots, MarginsWithoutSideColumnsDoNothing) {
    ops_->set_wide_surface(427, 0);
    ops_->wide_fill_sides(0, 0, 240, 0x7FFF, 3);
    EXPECT_EQ(gl_wide_framebuffer_for_key(0), 0u);  // not even made
    ops_->wide_fill_rows(0, 0, 240, 0x001F);
    EXPECT_NE(gl_wide_framebuffer_for_key(0), 0u);
}

TEST_F(WideSlots, ASurfaceOverTheGpuLimitIsRefusedWithOneLine) {
    const int saved_limit = gl_r.gl_max_dim, saved_scale = gl_state.scale;
    gl_r.gl_max_dim = 4096;
    gl_state.scale = 10;  // 427 x 10 = 4270 columns
    ops_->set_wide_surface(427, 53);
    testing::internal::CaptureStdout();
    ops_->begin_wide_buffer(0);
    ops_->begin_wide_buffer(0);
    const std::string out = testing::internal::GetCapturedStdout();
    gl_r.gl_max_dim = saved_limit;
    gl_state.scale = saved_scale;
    EXPECT_EQ(out, "kelvane: GL native-wide surface 4270x5120 at 10x exceeds the GPU limit 4096; presenting 4:3\n");
    EXPECT_EQ(gl_selected_wide_framebuffer(), 0u);
}

TEST_F(WideSlots, DumpsNeedRoomForARow) {
    ops_->set_wide_surface(427, 53);
    ops_->wide_fill_rows(0, 0, 512, 0x03E0);
    std::vector<u32> out(427 * 512, 0xDEADBEEFu);
    int width = -1, height = -1;
    EXPECT_EQ(ops_->wide_dump_full(out.data(), 426, &width, &height, 0), 0);  // below one row
    EXPECT_EQ(height, 0);
    EXPECT_EQ(ops_->wide_dump_full(out.data(), 0, &width, &height, 0), 0);  // nothing, not everything
    EXPECT_EQ(ops_->wide_dump_full(out.data(), -5, &width, &height, 0), 0);
    EXPECT_EQ(width, 427);
    EXPECT_EQ(out[0], 0xDEADBEEFu);
    EXPECT_EQ(ops_->wide_dump_full(out.data(), 427 * 2 + 100, &width, &height, 0), 427 * 2);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(out[0], 0xFF00F800u);
    EXPECT_EQ(out[427 * 2], 0xDEADBEEFu);
    EXPECT_EQ(ops_->wide_dump_full(out.data(), 427 * 512, nullptr, nullptr, 64), 0);  // no such key
}

// A batch's vertices grow its surface's dirty union with two columns and
// rows of margin before and three after, at the batch's x offset and
// stretch; mask check, an empty batch or a framebuffer that is none of the
// surfaces leave it alone.
TEST_F(WideSlots, ABatchGrowsTheDirtyUnionByItsVertices) {
    ops_->set_wide_surface(427, 53);
    ops_->begin_wide_buffer(0);
    const GLuint fb = gl_selected_wide_framebuffer();
    ASSERT_NE(fb, 0u);
    const int slot = gl_wide_slot_of(fb);
    const auto dirty = [&] {
        const GlWideDirty d = gl_wide_dirty(slot);
        return std::vector<int>{d.x0, d.y0, d.x1, d.y1};
    };
    // Two vertices of three floats: x 10..20, y 40..50.
    const float batch[6] = {10.0f, 50.0f, 0.0f, 20.0f, 40.0f, 0.0f};
    gl_wide_union_from_batch(fb, batch, 2, 3, 64, 1.0f, 0.0f, 1);  // mask check on
    gl_wide_union_from_batch(fb, batch, 0, 3, 64, 1.0f, 0.0f, 0);
    gl_wide_union_from_batch(fb + 1000, batch, 2, 3, 64, 1.0f, 0.0f, 0);
    EXPECT_EQ(dirty(), (std::vector<int>{0, 0, 0, 0}));
    gl_wide_union_from_batch(fb, batch, 2, 3, 64, 1.0f, 0.0f, 0);
    EXPECT_EQ(dirty(), (std::vector<int>{72, 38, 87, 53}));
    // Doubled about x 15 (10..20 -> 5..25), then near the edges: clamped.
    gl_wide_union_from_batch(fb, batch, 2, 3, 100, 2.0f, 15.0f, 0);
    EXPECT_EQ(dirty(), (std::vector<int>{72, 38, 128, 53}));
    const float edge[6] = {-5.0f, 1.0f, 0.0f, 500.0f, 511.0f, 0.0f};
    gl_wide_union_from_batch(fb, edge, 2, 3, 0, 1.0f, 0.0f, 0);
    EXPECT_EQ(dirty(), (std::vector<int>{0, 0, 427, 512}));
}

class WideSlotsAt2x : public WideSlots {
protected:
    int GetScale() const override { return 2; }
};

TEST_F(WideSlotsAt2x, ReadBackStopsAtTheLastRow) {
    ops_->set_wide_surface(427, 53);
    ops_->wide_fill_rows(0, 496, 16, 0x001F);
    std::vector<u32> out(427 * 2 * 80, 0);
    // Rows 1000..1023 of the 2x surface.
    EXPECT_EQ(ops_->render_wide_display(out.data(), 427 * 2 * 4, 0, 500, 40), 427 * 2 * 24);
    EXPECT_EQ(out[0], 0xFFF80000u);
    EXPECT_EQ(out[427 * 2 * 23], 0xFFF80000u);
    EXPECT_EQ(out[427 * 2 * 24], 0u);
    EXPECT_EQ(ops_->render_wide_display(out.data(), 427 * 2 * 4, 0, 512, 8), 0);
}

}  // namespace
}  // namespace wide_surfaces_gl_test
