// Dynamic resolution's scale switch on a real GPU driver (Xvfb, Mesa): what
// switching on answers, the clamped requests, the detail a 4x -> 2x switch
// keeps (also on surfaces earlier switches left), the mask stencil after a
// switch, a native-wide surface through switches, and the timing line.
#include "diag/server/dbg_server.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/raster/gl_wide.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dynres_gl_test {
namespace {

HostWindow* dynres_window() {
    static HostWindow* window = gl_test_window_make("dynres test", 320, 240);
    return window;
}

// The renderer at `scale`, with dynamic resolution requested before the
// start when `dynres` is set; the CPU copy of VRAM is `vram`.
class DynresGl : public ::testing::Test {
protected:
    void start(int scale, bool dynres) {
        HostWindow* window = dynres_window();
        ASSERT_NE(window, nullptr);
        set_dynamic_resolution(dynres ? 1 : 0);
        gl_direct_ops()->set_scale(scale);
        testing::internal::CaptureStdout();
        const int ready = gl_renderer_init(window);
        start_out_ = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ready, 1) << start_out_;
        gpu_reset(1);
        vram_.assign(1024 * 512, 0);
        ops().init(vram_.data());
        ops().set_draw_area(0, 0, 1023, 511);
        ops().set_draw_offset(0, 0);
        ops().set_mask_bits(0, 0);
        ops().set_semi_transparency(0, 0);
    }
    void TearDown() override {
        ops().init(nullptr);
        set_dynamic_resolution(0);
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        gpu_reset(1);
    }
    static const RendererBackendOps& ops() { return *gl_direct_ops(); }

    // The whole VRAM target at its scale, rows of 1024 x scale pixels.
    static std::vector<u32> surface() {
        const int s = gl_r.target_scale;
        std::vector<u32> out(static_cast<size_t>(1024 * s) * 512 * s);
        EXPECT_GT(gl_read_hires_rect(0, 0, 1024, 512, out.data(), 1024 * s * 4, static_cast<int>(out.size()), nullptr,
                                     nullptr),
                  0);
        return out;
    }
    // Slanted triangles all over VRAM: edges cut through native pixels, so
    // the sub-pixels of a pixel differ.
    static void draw_slants() {
        std::mt19937 rng(46);
        for (int i = 0; i < 60; ++i) {
            const int x = static_cast<int>(rng() % 1000), y = static_cast<int>(rng() % 490);
            ops().draw_flat_triangle(x, y, x + 37, y + 5, x + 11, y + 23, static_cast<u16>(rng() & 0x7FFF));
        }
    }

    std::string start_out_;
    std::vector<u16> vram_;
};

TEST_F(DynresGl, SwitchingOnAnswersTheScaleAndRequestsAreClamped) {
    start(1, false);
    EXPECT_EQ(set_dynamic_resolution(1), 0);  // nothing to step at 1x
    EXPECT_EQ(dynres_max_level(), 0);
    TearDown();

    start(4, false);
    EXPECT_EQ(set_dynamic_resolution(1), 4);
    EXPECT_EQ(dynres_max_level(), 4);
    EXPECT_EQ(dynres_set_level(9), 1);  // clamped to 4: already there
    DynresStats st;
    dynres_stats(&st);
    EXPECT_EQ(st.level, 4);
    EXPECT_EQ(st.switches, 0u);
    EXPECT_EQ(dynres_set_level(0), 1);  // clamped to 1
    dynres_stats(&st);
    EXPECT_EQ(st.level, 1);
    EXPECT_EQ(st.switches, 1u);
    EXPECT_EQ(st.from_level, 4u);
    EXPECT_EQ(st.to_level, 1);
    // Switching off returns to the maximum at the next present.
    EXPECT_EQ(set_dynamic_resolution(0), 4);
    dynres_stats(&st);
    EXPECT_EQ(st.pending_level, 4);
    dynres_run_pending();
    EXPECT_EQ(gl_r.target_scale, 4);
    TearDown();

    start(4, true);
    EXPECT_NE(start_out_.find("kelvane: GL dynamic resolution: levels 1x..4x (surfaces allocated at the level, "
                              "ceiling 4x)\n"),
              std::string::npos)
        << start_out_;
    EXPECT_EQ(dynres_max_level(), 4);
}

TEST_F(DynresGl, AStepDownKeepsTheDisplayAndTheDrawingAreaAtFullDetail) {
    struct Case {
        const char* name;
        int left, top, right, bottom;  // the drawing area
        int rects;
        bool earlier_steps;  // 4x -> 2x -> 4x first: the step lands on the 2x surface kept from then
    };
    const Case cases[] = {
        {"drawing area beside the display", 400, 100, 599, 299, 2, false},
        {"drawing area inside the display", 10, 10, 100, 100, 1, false},
        {"onto the surface an earlier step left", 400, 100, 599, 299, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(4, true);
        gpu_write_gp1(0x03000000u);  // display on: 320 x 240 at (0, 0)
        gpu_write_gp1(0x08000001u);
        GLuint earlier_2x = 0;
        if (c.earlier_steps) {
            ops().draw_flat_rect(0, 0, 1024, 512, 0x7C1F);  // what the kept surface held must not show
            ASSERT_EQ(dynres_set_level(2), 1);
            earlier_2x = gl_r.target_tex;
            ASSERT_EQ(dynres_set_level(4), 1);
        }
        draw_slants();
        ops().set_draw_area(c.left, c.top, c.right, c.bottom);
        const std::vector<u32> old = surface();
        ASSERT_EQ(dynres_set_level(2), 1);
        if (c.earlier_steps) EXPECT_EQ(gl_r.target_tex, earlier_2x);
        DynresStats st;
        dynres_stats(&st);
        EXPECT_EQ(st.rects, c.rects);
        const std::vector<u32> now = surface();
        const auto kept = [&](int x, int y) {
            const bool display = x < 320 && y < 240;
            const bool draw = x >= c.left && x <= c.right && y >= c.top && y <= c.bottom;
            return display || draw;
        };
        int wrong = 0, detailed = 0;
        for (int y = 0; y < 1024; ++y)
            for (int x = 0; x < 2048; ++x) {
                const bool full = kept(x / 2, y / 2);
                // Full detail: new sub-pixel r of native pixel b is old
                // sub-pixel 2r; elsewhere the native copy (the top-left
                // sample) is upscaled.
                const int ox = full ? 2 * x : 4 * (x / 2), oy = full ? 2 * y : 4 * (y / 2);
                const u32 want = old[static_cast<size_t>(oy) * 4096 + ox];
                if (now[static_cast<size_t>(y) * 2048 + x] != want) ++wrong;
                if (full && want != old[static_cast<size_t>(4 * (y / 2)) * 4096 + 4 * (x / 2)]) ++detailed;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(detailed, 100);  // the slants really left sub-pixel detail to keep
        TearDown();
    }
}

// The debug server's check steps the scale and compares the native picture
// of VRAM with the one before: a 4x -> 2x step keeps every native pixel, a
// second request for 2x changes nothing, and the way back to 4x restores it.
TEST_F(DynresGl, TheDebugCheckStepsTwiceOnAStillSceneAndFindsVramTheSame) {
    start(4, true);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x08000001u);
    draw_slants();
    dbg_dispatch_line("{\"cmd\":\"dynres_check\",\"id\":5,\"seq\":\"2,2\"}");
    const std::string reply = dbg_reply_text(nullptr);
    EXPECT_EQ(reply.rfind("{\"id\":5,\"ok\":true,", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"mismatches\":0,\"restored\":4,"), std::string::npos) << reply;
    size_t steps = 0;
    for (size_t at = reply.find("{\"to\":2,\"ok\":1,\"level\":2,\"same\":1,"); at != std::string::npos;
         at = reply.find("{\"to\":2,\"ok\":1,\"level\":2,\"same\":1,", at + 1))
        ++steps;
    EXPECT_EQ(steps, 2u) << reply;
    DynresStats st;
    dynres_stats(&st);
    EXPECT_EQ(st.level, 4);
}

TEST_F(DynresGl, AMaskCheckedDrawAfterASwitchMatchesAFixedScale) {
    std::vector<u16> masked(256 * 128);
    for (size_t i = 0; i < masked.size(); ++i)
        masked[i] = static_cast<u16>(((i * 7919u) & 0x7FFF) | ((i / 3) % 2 ? 0x8000u : 0u));
    const auto stream_before = [&] {
        ops().oversize_upload(100, 100, 256, 128, masked.data());
        ops().set_mask_bits(0, 1);
    };
    const auto stream_after = [&] { ops().draw_flat_rect(80, 90, 300, 160, 0x1234); };
    std::vector<u16> fixed(1024 * 512);
    start(2, false);
    stream_before();
    stream_after();
    ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, fixed.data()), 1);
    TearDown();

    struct Case {
        const char* name;
        std::vector<int> levels;  // requested in turn from 4x
    };
    const Case cases[] = {
        {"one step", {2}},
        // The last step lands on the 2x surface the first one made, whose
        // stencil held the mask bits of then.
        {"onto the surface an earlier step left", {2, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(4, true);
        stream_before();
        for (int level : c.levels) ASSERT_EQ(dynres_set_level(level), 1);
        stream_after();
        std::vector<u16> stepped(1024 * 512);
        ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, stepped.data()), 1);
        int kept = 0, differ = 0;
        for (size_t i = 0; i < fixed.size(); ++i) {
            if (stepped[i] != fixed[i]) ++differ;
            if (fixed[i] & 0x8000) ++kept;
        }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(kept, 1000);  // masked pixels survived the draw
        TearDown();
    }
}

// A native-wide surface follows each switch with its picture: new pixel x
// of a switch from s to f is old pixel x * s / f (going down from 4x, new
// sub-pixel r of a native pixel is old sub-pixel 2r; going up, each old
// sub-pixel covers two). The later steps land on surfaces the earlier ones
// left, which must show nothing of what they held.
TEST_F(DynresGl, ANativeWideSurfaceKeepsItsPictureThroughSwitches) {
    start(4, true);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x08000001u);
    constexpr int kWidth = 427;
    ops().set_wide_surface(kWidth, 53);
    ops().begin_wide_buffer(0);
    ops().wide_fill_rows(0, 0, 512, 0x7C1F);
    // The surface's own pixels (a dump would first copy the centre in from
    // VRAM), and small boxes cleared at sub-pixel positions for its detail.
    const auto read = [](int scale) {
        std::vector<u32> out(static_cast<size_t>(kWidth * scale) * 512 * scale);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_framebuffer_for_key(0));
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.ReadPixels(0, 0, kWidth * scale, 512 * scale, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return out;
    };
    std::mt19937 rng(46);
    const auto paint = [&rng](int scale) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, gl_wide_framebuffer_for_key(0));
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.Enable(GL_SCISSOR_TEST);
        for (int i = 0; i < 300; ++i) {
            gl.Scissor(static_cast<int>(rng() % (kWidth * scale)), static_cast<int>(rng() % (512 * scale)),
                       1 + static_cast<int>(rng() % 9), 1 + static_cast<int>(rng() % 7));
            gl.ClearColor(static_cast<float>(rng() % 256) / 255.0f, static_cast<float>(rng() % 256) / 255.0f,
                          static_cast<float>(rng() % 256) / 255.0f, 1.0f);
            gl.Clear(GL_COLOR_BUFFER_BIT);
        }
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    };
    struct Step {
        int from, to;
    };
    // 2x -> 3x and 3x -> 2x: sub-pixels that do not divide evenly.
    for (const Step step : {Step{4, 2}, Step{2, 4}, Step{4, 2}, Step{2, 3}, Step{3, 2}, Step{2, 4}}) {
        SCOPED_TRACE(testing::Message() << step.from << "x -> " << step.to << "x");
        ASSERT_NE(gl_wide_framebuffer_for_key(0), 0u);
        paint(step.from);
        const std::vector<u32> old = read(step.from);
        ASSERT_EQ(dynres_set_level(step.to), 1);
        const std::vector<u32> now = read(step.to);
        const int ow = kWidth * step.from, nw = kWidth * step.to;
        int wrong = 0, detailed = 0;
        for (int y = 0; y < 512 * step.to; ++y)
            for (int x = 0; x < nw; ++x) {
                const int ox = x * step.from / step.to, oy = y * step.from / step.to;
                const u32 want = old[static_cast<size_t>(oy) * ow + ox];
                if (now[static_cast<size_t>(y) * nw + x] != want) ++wrong;
                const int bx = x / step.to * step.from, by = y / step.to * step.from;
                if (want != old[static_cast<size_t>(by) * ow + bx]) ++detailed;
            }
        EXPECT_EQ(wrong, 0);
        if (step.from > step.to) EXPECT_GT(detailed, 100);  // the slants left sub-pixel detail to keep
    }
    ops().set_wide_surface(0, 0);
}

TEST_F(DynresGl, TheTimingSwitchPrintsOneLinePerSwitch) {
    for (const char* value : {"1", "0"}) {
        SCOPED_TRACE(value);
        ScopedEnv env;
        env.set("PSX_DYNRES_TIMING", value);
        start(2, true);
        testing::internal::CaptureStdout();
        dynres_set_level(1);
        dynres_set_level(2);
        const std::string out = testing::internal::GetCapturedStdout();
        size_t lines = 0;
        for (size_t at = out.find("kelvane: dynamic resolution "); at != std::string::npos;
             at = out.find("kelvane: dynamic resolution ", at + 1))
            ++lines;
        EXPECT_EQ(lines, *value == '1' ? 2u : 0u) << out;
        if (*value == '1')
            EXPECT_NE(out.find("kelvane: dynamic resolution 2x -> 1x in "), std::string::npos) << out;
        TearDown();
    }
}

}  // namespace
}  // namespace dynres_gl_test
