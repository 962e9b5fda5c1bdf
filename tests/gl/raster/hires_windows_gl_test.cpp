// High-resolution windows on a real GPU driver (Xvfb, Mesa): placement with
// its 64-column alignment, reuse, merging, the limits that refuse a window,
// and the once-a-run lines; scenes drawn in window mode against the same
// scenes on the full-VRAM surface at the same scale.
#include "gl/raster/hires_windows.h"

#include "gl/gl_internal.h"
#include "gl/raster/gl_route.h"
#include "gl/gl_renderer.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "core/memory/bus.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"
#include "tests/gl/gl_test_window.h"
#include "picture_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace hires_windows_gl_test {
namespace {

HostWindow* hires_test_window() {
    static HostWindow* window = gl_test_window_make("hires windows test", 320, 240);
    return window;
}

// The renderer in window mode at `scale` under a memory budget (MiB), over a
// CPU VRAM copy of its own that starts black (the renderer uploads it at the
// first draw, so another test's VRAM would show through).
class HiresWindows : public ::testing::Test {
protected:
    void start(int scale, const char* budget_mib) {
        vram_.assign(1024 * 512, 0);
        gl_direct_ops()->init(vram_.data());
        env_.set("PSX_GL_HIRES_WINDOW", "1");
        env_.set("PSX_GL_VRAM_BUDGET_MB", budget_mib);
        env_.unset("PSX_GL_MAX_DIM");
        gl_direct_ops()->set_scale(scale);
        testing::internal::CaptureStdout();
        const int ready = gl_renderer_init(hires_test_window());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ready, 1) << out;
        ASSERT_EQ(gl_r.gl_hires_window, 1) << out;
    }
    void TearDown() override {
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        gl_direct_ops()->init(nullptr);  // vram_ goes with the test
    }
    static std::string placed(int x0, int x1, HighResWindow** out = nullptr) {
        testing::internal::CaptureStdout();
        HighResWindow* win = present_hires_window_place(x0, x1);
        if (out) *out = win;
        return testing::internal::GetCapturedStdout();
    }
    ScopedEnv env_;
    std::vector<u16> vram_;
};

TEST(HiresWindowLimits, MemoryAndTheGpuLimit) {
    EXPECT_EQ(hires_window_bytes(384, 4), 4096ull * 384 * 16);  // 24 MiB
    EXPECT_TRUE(hires_window_fits(512, 16, 8192, 0, 0, 0));
    EXPECT_FALSE(hires_window_fits(576, 16, 8192, 0, 0, 0));
    EXPECT_FALSE(hires_window_fits(64, 4, 0, 0, 4, 0));  // a fifth window
    EXPECT_FALSE(hires_window_fits(64, 4, 0, 8ull << 20, 1, 5ull << 20));  // 4 + 5 MiB over 8
}

// The pixel at native (x, y) of a window, 0xAABBGGRR.
u32 window_pixel(const HighResWindow& win, int x, int y) {
    const int s = gl_state.scale;
    u32 pixel = 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, win.framebuffer);
    gl.ReadPixels((x - win.x0) * s + s / 2, y * s + s / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return pixel;
}

TEST_F(HiresWindows, PlacementAlignsReusesAndMerges) {
    start(4, "0");
    gl_vram_fill(100, 50, 40, 30, 0x001F);  // red on the 1x target
    HighResWindow* first = nullptr;
    EXPECT_EQ(placed(100, 420, &first),
              "kelvane: GL high-resolution window x=[64,448) at 4x: 1536x2048 (24 MiB; 1 tile)\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->x0, 64);
    EXPECT_EQ(first->x1, 448);
    EXPECT_EQ(window_pixel(*first, 120, 60) & 0xFFFFFF, 0x0000F8u);  // seeded from the target
    EXPECT_EQ(window_pixel(*first, 150, 60) & 0xFFFFFF, 0u);
    HighResWindow* inside = nullptr;
    EXPECT_EQ(placed(200, 300, &inside), "");  // no GL work, no line
    EXPECT_EQ(inside, first);
    // A range beyond it: one window over both.
    HighResWindow* merged = nullptr;
    EXPECT_NE(placed(500, 600, &merged).find("x=[64,640) at 4x"), std::string::npos);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(present_hires_window_count(), 1);
    EXPECT_EQ(window_pixel(*merged, 120, 60) & 0xFFFFFF, 0x0000F8u);  // carried from the old window
    TearDown();

    start(4, "0");
    HighResWindow* edge = nullptr;
    placed(1000, 1100, &edge);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->x0, 960);
    EXPECT_EQ(edge->x1, 1024);
}

TEST_F(HiresWindows, AFifthDisjointWindowIsRefusedOnce) {
    // 16 MiB: the 3x windows of 64 columns (2.25 MiB) fit beside each other,
    // but no window over two of them does.
    start(3, "16");
    ASSERT_EQ(gl_state.scale, 3);
    for (int x : {0, 512, 256, 768}) {
        HighResWindow* win = nullptr;
        placed(x, x + 64, &win);
        EXPECT_NE(win, nullptr) << x;
    }
    EXPECT_EQ(present_hires_window_count(), 4);
    HighResWindow* fifth = nullptr;
    EXPECT_EQ(placed(960, 1024, &fifth),
              "kelvane: GL high-resolution window [960,1024) at 3x does not fit beside 4 tiles (GPU limit " +
                  std::to_string(gl_r.gl_max_dim) + ", 16 MiB budget); that display presents at 1x\n");
    EXPECT_EQ(fifth, nullptr);
    EXPECT_EQ(placed(960, 1024), "");  // told once a run
    EXPECT_EQ(present_hires_window_count(), 4);
}

// ---- window mode against the full-VRAM surface ----

u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }
void gp0(std::initializer_list<u32> words) {
    for (u32 w : words) gpu_write_gp0(w);
}

// A 64 x 64 15-bit texture at VRAM (640, 0), sent through the CPU upload:
// colour bands, a transparent (0) column and mask-bit texels.
void upload_texture() {
    gp0({0xA0000000, xy(640, 0), xy(64, 64)});
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; x += 2) {
            u32 pair = 0;
            for (int i = 0; i < 2; ++i) {
                const int u = x + i;
                u16 p = static_cast<u16>((u & 31) | ((y & 31) << 5) | (((u + y) & 15) << 10));
                if (u == 20) p = 0;
                if (y >= 48) p |= 0x8000;
                pair |= static_cast<u32>(p) << (16 * i);
            }
            gpu_write_gp0(pair);
        }
}

void flat_scene() {
    gp0({0x02203040, xy(0, 0), xy(320, 240)});  // fill
    gp0({0x200080C0, xy(10, 10), xy(300, 30), xy(40, 220)});
    gp0({0x28C04020, xy(150, 100), xy(310, 90), xy(160, 235), xy(300, 200)});
    gp0({0x6000C0C0, xy(200, 20), xy(50, 40)});
    gp0({0x200000FF, xy(-40, 60), xy(30, 120), xy(-10, 200)});  // reaches past the display
}

void textured_scene() {
    gp0({0x02402010, xy(0, 0), xy(320, 240)});
    upload_texture();
    const u32 page = 10 | 2 << 7;  // x 640, 15-bit
    gp0({0x2C808080, xy(20, 20), 0, xy(140, 30), page << 16 | 63, xy(30, 150), 63 << 8, xy(150, 170), 63 << 8 | 63});
    gp0({0x25000000, xy(170, 40), 0, xy(310, 20), page << 16 | 50, xy(200, 200), 60 << 8 | 10});
    gp0({0xE1000000 | page});
    gp0({0x64606060, xy(60, 180), 0, xy(64, 40)});  // sprite
    gp0({0x80000000, xy(20, 20), xy(200, 150), xy(90, 60)});  // copy inside the display
}

void blended_scene() {
    gp0({0x02305070, xy(0, 0), xy(320, 240)});
    gp0({0x200020F0, xy(20, 20), xy(300, 40), xy(60, 220)});
    for (int mode = 0; mode < 4; ++mode) {
        gp0({0xE1000000u | static_cast<u32>(mode) << 5});
        const int x = 20 + mode * 70;
        gp0({0x2280F040, xy(x, 30), xy(x + 90, 60), xy(x + 10, 200)});
        gp0({0x62F08020, xy(x + 20, 120), xy(40, 60)});
    }
    upload_texture();
    const u32 page = 10 | 2 << 7 | 1 << 5;  // semi-transparent texels in mode 1
    gp0({0x2E808080, xy(100, 100), 0, xy(260, 110), page << 16 | 63, xy(110, 230), 63 << 8, xy(270, 235), 63 << 8 | 63});
}

void gouraud_scene() {
    gp0({0x02101010, xy(0, 0), xy(320, 240)});
    gp0({0x300000FF, xy(10, 10), 0x0000FF00, xy(300, 20), 0x00FF0000, xy(60, 230)});
    gp0({0x3880FF80, xy(150, 60), 0x00FF8080, xy(310, 50), 0x008080FF, xy(170, 230), 0x00404040, xy(300, 220)});
    gp0({0x500000FF, xy(5, 235), 0x00FFFF00, xy(315, 120)});  // shaded line
    gp0({0x40FFFFFF, xy(0, 140), xy(319, 100)});             // flat line
}

class HiresPictures : public ::testing::Test {
protected:
    void TearDown() override {
        render_select_backend(RENDERER_SOFTWARE);
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        sw_init(nullptr);
    }
    // The renderer at 4x, in window mode under a 2048 texture limit or on the
    // full-VRAM surface; the GPU on it with a 320 x 240 display at (0, 0).
    std::string start(bool windows) {
        env_.unset("PSX_GL_VRAM_BUDGET_MB");
        env_.unset("PSX_GL_HIRES_WINDOW");
        if (windows)
            env_.set("PSX_GL_MAX_DIM", "2048");
        else
            env_.unset("PSX_GL_MAX_DIM");
        gl_direct_ops()->set_scale(4);
        testing::internal::CaptureStdout();
        const int ready = gl_renderer_init(hires_test_window());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ready, 1) << out;
        render_use_backend(gl_direct_ops());
        gpu_module_reset();
        mem_reset();
        gpu_write_gp1(0x03000000);
        gpu_write_gp1(0x08000001);
        gpu_write_gp1(0x05000000);
        gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000});
        if (windows) out += placed(0, 320);  // the display's window, as its first present makes it
        return out;
    }
    // The display's 1280 x 960 pixels, from the window covering them or from
    // the full-VRAM surface, as RGB rows bottom first.
    static png_picture::Picture displayed() {
        gl_flush_flat_batch();
        gl_flush_textured_batch();
        gl_upload_dirty_vram();
        gl_flush_wide_queue();  // the window's draws wait in the wide queue
        GLuint fb = gl_r.target_fb;
        if (gl_r.gl_hires_window) {
            EXPECT_EQ(present_hires_window_count(), 1);
            fb = present_hires_window_count() ? present_hires_window(0)->framebuffer : 0;
        }
        png_picture::Picture p{1280, 960, {}};
        p.rgb.resize(1280 * 960 * 3);
        // After a swap the driver's read-back here has been seen to return the
        // window from before the last batch now and then; finishing first
        // makes it wait for the drawing.
        gl.Finish();
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, 1280, 960, GL_RGB, GL_UNSIGNED_BYTE, p.rgb.data());
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return p;
    }
    // The window's picture after presenting the display.
    static std::vector<u32> presented() {
        EXPECT_EQ(present_oversize(0, 0, 320, 240, 0, 0), 1);
        int w = 0, h = 0;
        present_drawable_size(&w, &h);
        std::vector<u32> bgra(static_cast<size_t>(w) * h);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, present_texture_framebuffer());
        gl.ReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return bgra;
    }
    static std::string placed(int x0, int x1) {
        testing::internal::CaptureStdout();
        present_hires_window_place(x0, x1);
        return testing::internal::GetCapturedStdout();
    }
    ScopedEnv env_;
};

// Bloom reads the glow mask from the surface the picture came from: in
// window mode the display's window, whose stencil the additive quad marked.
TEST_F(HiresPictures, BloomGlowsFromTheWindowsStencil) {
    start(true);
    ASSERT_EQ(gl_r.gl_hires_window, 1);
    testing::internal::CaptureStdout();
    set_bloom(1.0f);
    testing::internal::GetCapturedStdout();
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    gp0({0xE1000020});  // mode 1: add
    gp0({0x2AC0C0C0, xy(100, 60), xy(220, 60), xy(100, 180), xy(220, 180)});
    const u64 runs = gl_postfx.bloom_runs;
    const std::vector<u32> shown = presented();
    EXPECT_EQ(gl_postfx.bloom_runs, runs + 1);
    int w = 0, h = 0;
    present_drawable_size(&w, &h);
    ASSERT_EQ(w, 320);
    int glowing = 0;
    for (int y = 70; y < 170; ++y)
        for (int x = 110; x < 210; ++x) glowing += ((shown[static_cast<size_t>(h - 1 - y) * w + x] >> 16) & 0xFF) > 192;
    EXPECT_GT(glowing, 100 * 100 / 2) << "the additive quad glows";
    set_bloom(0.0f);
}

// A request for 4x under a 2048 texture limit keeps VRAM at 1x and draws the
// display at 4x into its window: the flat, textured (a CPU upload and a copy
// included) and blended scenes are the full-surface 4x pictures pixel for
// pixel, and so are their presents; the Gouraud scene, whose lines window mode
// draws as GL lines, within a step or a neighbour.
TEST_F(HiresPictures, WindowModeDrawsTheDisplayAsTheFullSurfaceDoes) {
    struct Scene {
        const char* name;
        void (*draw)();
        bool exact;
    };
    // Each scene covers the display with its fill first: one renderer start
    // a mode draws them all in turn, each presented before the next.
    const Scene scenes[] = {
        {"flat", flat_scene, true},
        {"textured", textured_scene, true},
        {"blended", blended_scene, true},
        {"gouraud", gouraud_scene, false},
    };
    std::vector<png_picture::Picture> want;
    std::vector<std::vector<u32>> want_shown;
    const std::string full_out = start(false);
    ASSERT_EQ(gl_r.gl_hires_window, 0) << full_out;
    for (const Scene& scene : scenes) {
        scene.draw();
        want.push_back(displayed());
        want_shown.push_back(presented());
    }
    TearDown();

    const std::string out = start(true);
    EXPECT_NE(out.find("kelvane: GL internal scale 4x: the full-VRAM surface stops at 2x here (GPU max texture "
                       "2048, budget "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("keeping VRAM at 1x and the displayed area at 4x (high-resolution window)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kelvane: GL high-resolution window x=[0,320) at 4x: 1280x2048 (20 MiB; 1 tile)\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(gl_r.gl_hires_window, 1);
    EXPECT_EQ(gl_r.target_scale, 1);
    const GlWideQueueStats queued = gl_wide_queue_stats();
    for (size_t k = 0; k < std::size(scenes); ++k) {
        const Scene& scene = scenes[k];
        SCOPED_TRACE(scene.name);
        scene.draw();
        const png_picture::Picture got = displayed();
        if (scene.exact) {
            size_t differing = 0;
            for (size_t i = 0; i < want[k].rgb.size(); i += 3)
                differing += !std::equal(&want[k].rgb[i], &want[k].rgb[i] + 3, &got.rgb[i]);
            EXPECT_EQ(differing, 0u);
            EXPECT_TRUE(presented() == want_shown[k]);  // the present draws from the window
        } else {
            const png_picture::Comparison c = png_picture::compare_within_step(want[k], got);
            EXPECT_EQ(c.unexplained, 0u);
            EXPECT_LE(c.differing * 100, want[k].rgb.size() / 3) << c.differing << " differ";
            presented();
        }
    }
    // The window's draws went through the wide queue.
    EXPECT_GT(gl_wide_queue_stats().pushes, queued.pushes);
    EXPECT_GT(gl_wide_queue_stats().drains, queued.drains);
}

// A display whose window was refused is shown from the 1x VRAM target: its
// present equals a renderer's at a fixed 1x, while a display inside a window
// shows the window's detail.
class HiresRefusedPresent : public HiresWindows {
protected:
    void TearDown() override {
        render_select_backend(RENDERER_SOFTWARE);
        HiresWindows::TearDown();
        sw_init(nullptr);
    }
    // The GPU on the renderer, drawing anywhere in VRAM; a slanted triangle
    // in columns [x, x + 64) of rows 0..63, whose edges show the scale.
    static void scene_at(int x) {
        gp0({0x02203040, xy(x, 0), xy(64, 64)});
        gp0({0x2000C0F0, xy(x + 3, 2), xy(x + 61, 17), xy(x + 11, 60)});
    }
    static void gpu_on_renderer() {
        render_use_backend(gl_direct_ops());
        gpu_module_reset();
        mem_reset();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000});
    }
    static std::vector<u32> presented(int x) {
        EXPECT_EQ(present_oversize(x, 0, 64, 64, 0, 0), 1);
        int w = 0, h = 0;
        present_drawable_size(&w, &h);
        std::vector<u32> bgra(static_cast<size_t>(w) * h);
        gl.Finish();
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, present_texture_framebuffer());
        gl.ReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return bgra;
    }
};

TEST_F(HiresRefusedPresent, TheRefusedDisplayPresentsAt1x) {
    env_.unset("PSX_GL_HIRES_WINDOW");
    env_.unset("PSX_GL_VRAM_BUDGET_MB");
    env_.unset("PSX_GL_MAX_DIM");
    gl_direct_ops()->set_scale(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(gl_renderer_init(hires_test_window()), 1) << testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStdout();
    gpu_on_renderer();
    scene_at(0);
    scene_at(960);
    const std::vector<u32> at1x_inside = presented(0), at1x_refused = presented(960);
    TearDown();

    start(3, "16");
    for (int x : {0, 512, 256, 768}) ASSERT_NE(present_hires_window_place(x, x + 64), nullptr) << x;
    testing::internal::CaptureStdout();
    EXPECT_EQ(present_hires_window_place(960, 1024), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("that display presents at 1x"), std::string::npos);
    gpu_on_renderer();
    scene_at(0);
    scene_at(960);
    EXPECT_TRUE(presented(960) == at1x_refused);
    EXPECT_FALSE(presented(0) == at1x_inside);  // the window's 3x edges
    EXPECT_EQ(present_hires_window_count(), 4);
}

}  // namespace
}  // namespace hires_windows_gl_test
