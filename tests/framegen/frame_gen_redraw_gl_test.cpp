// The redraw of a recorded frame and the drawing of one in-between on a real
// GPU driver (Xvfb, Mesa), with the direct backend: commands are executed
// and recorded as the render thread does, then redrawn over a stand-in for
// the copied newer frame and compared byte for byte with the same picture
// drawn directly; the in-between leaves the rasterizer's state as it found it.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_redraw.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/render_commands.h"
#include "gl/render_internal.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace frame_gen_redraw_gl_test {
namespace {

HostWindow* test_window() {
    static HostWindow* window = gl_test_window_make("frame generation redraw test", 640, 480);
    return window;
}

class FrameGenRedrawGl : public ::testing::Test {
protected:
    std::vector<u16> vram = std::vector<u16>(1024 * 512, 0x2108);

    void SetUp() override {
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(1);
        ASSERT_TRUE(gl_test_renderer_start(window));
        render_select_backend(RENDERER_OPENGL);
        gpu_st.display_depth = 0;
        frame_gen_settings_reset_for_tests();
        frame_gen_runtime_reset_for_tests();
        frame_gen_record_reset_for_tests();
        const RendererBackendOps& o = *gl_direct_ops();
        o.init(vram.data());
        o.set_draw_area(0, 0, 1023, 511);
        o.set_draw_offset(0, 0);
        o.set_dither(0);
        o.set_mask_bits(0, 0);
        o.set_semi_transparency(0, 0);
        o.set_texture_window(0);
        o.set_texture_modulation(128, 128, 128, 0);
        gl_mark_dirty_rect(0, 0, 1023, 511);
        frame_gen_settings().enabled = 1;
        frame_gen_recording_reset();
        frame_gen_display_note({0, 0, 320, 240});
    }
    void TearDown() override {
        run(RENDER_CMD_FRAME_BOUNDARY, {0});
        frame_generation(0);
        // The drawing state back to neutral for the tests that follow in this process.
        const RendererBackendOps& o = *gl_direct_ops();
        o.set_draw_area(0, 0, 1023, 511);
        o.set_draw_offset(0, 0);
        o.set_mask_bits(0, 0);
        o.set_semi_transparency(0, 0);
        o.set_texture_window(0);
        o.set_texture_modulation(128, 128, 128, 0);
        render_execute_reset();
        gl_renderer_shutdown();
        render_select_backend(RENDERER_SOFTWARE);
        gl_direct_ops()->init(nullptr);
        sw_init(nullptr);
        frame_gen_runtime_reset_for_tests();
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
    }
    // A command as the render thread runs it: recorded, then executed.
    static void run(s16 op, std::initializer_list<s32> words) {
        const std::vector<s32> w(words);
        RenderCommandHeader h{};
        h.op = op;
        h.payload_bytes = static_cast<u32>(w.size() * 4);
        h.size = (h.payload_bytes + 31) & ~15u;
        render_execute_command(nullptr, &h, w.data());
    }
    static std::vector<u16> peek() {
        std::vector<u16> out(1024 * 512, 0);
        EXPECT_EQ(gl_fbo_peek_queued(0, 0, 320, 240, out.data()), 1);
        out.resize(320 * 240);
        return out;
    }
    // The frame: a clear, a HUD sprite and three flat triangles.
    static void frame(bool with_clear) {
        if (with_clear) run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x001F});
        run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {20, 40, 120, 50, 60, 160, 0x03E0});
        run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {150, 40, 250, 60, 200, 180, 0x7C00});
        run(RENDER_CMD_DRAW_RECT, {270, 10, 30, 20, 0x7FFF});
        run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {20, 190, 300, 200, 160, 235, 0x3DEF});
    }
};

// Recorded positions: a clear before any drawing is not replayed (the copied
// frame stays where nothing is drawn), the HUD rectangle is drawn where it
// was, and a triangle whose y became NaN, or whose x became infinite, is the
// only one left out.
TEST_F(FrameGenRedrawGl, ClearBeforeDrawingIsSkippedHudStaysAndNonFinitePositionsDropTheirTriangleOnly) {
    run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0421});  // lands in the display: the record starts here
    frame(true);
    frame_gen_record_frame();
    const FrameGenRecordedFrame* rec = frame_gen_record(frame_gen_pool().last);
    ASSERT_EQ(rec->valid, 1);
    ASSERT_EQ(rec->projections.count, 3u);
    const struct {
        const char* name;
        int index;
        float value;
        bool x;
    } cases[] = {
        {"y NaN", 1, std::numeric_limits<float>::quiet_NaN(), false},
        {"x infinite", 2, std::numeric_limits<float>::infinity(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected picture, drawn directly over the stand-in.
        run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0010});
        const RendererBackendOps& o = *gl_direct_ops();
        if (c.index != 0) o.draw_flat_triangle(20, 40, 120, 50, 60, 160, 0x03E0);
        if (c.index != 1) o.draw_flat_triangle(150, 40, 250, 60, 200, 180, 0x7C00);
        o.draw_flat_rect(270, 10, 30, 20, 0x7FFF);
        if (c.index != 2) o.draw_flat_triangle(20, 190, 300, 200, 160, 235, 0x3DEF);
        const std::vector<u16> expected = peek();

        run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0010});
        FrameGenRecordedFrame* r = frame_gen_record(frame_gen_pool().last);
        FrameGenProjection& p = r->projections.items[c.index];
        const float saved = c.x ? p.sx[1] : p.sy[1];
        (c.x ? p.sx[1] : p.sy[1]) = c.value;
        frame_gen_rerender(nullptr, r, 0.5, 0);
        (c.x ? p.sx[1] : p.sy[1]) = saved;
        EXPECT_TRUE(peek() == expected);
    }
}

// One in-between made and shown with the direct backend: the rasterizer's
// whole drawing state and the VRAM surface come back as they were, and
// frames still come when the GL query functions are missing (no cost sample).
TEST_F(FrameGenRedrawGl, AnInbetweenLeavesTheRasterizerAsItFoundIt) {
    frame(true);
    frame_gen_record_frame();
    frame(true);
    frame_gen_record_frame();
    const FrameGenPool pool = frame_gen_pool();
    FrameGenPlan& plan = frame_gen_plan();
    plan.older_record = pool.previous;
    plan.newer_record = pool.last;
    plan.count = 1;
    plan.next_index = 1;
    const RendererBackendOps& o = *gl_direct_ops();
    o.set_semi_transparency(1, 2);
    o.set_mask_bits(1, 0);
    o.set_texture_window(0x12345);
    o.set_texture_modulation(90, 100, 110, 0);
    o.set_draw_area(4, 8, 300, 200);
    o.set_draw_offset(7, 9);
    const std::vector<u16> before_picture = peek();
    const GlDrawState before = gl_state;
    const GLuint target = gl_r.target_fb;

    const auto no_queries = gl.GenQueries;
    gl.GenQueries = nullptr;
    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    gl.GenQueries = no_queries;
    EXPECT_EQ(frame_gen_runtime().timing, 0);
    EXPECT_EQ(frame_gen_stats().generated.load(), 1u);
    EXPECT_EQ(std::memcmp(&before, &gl_state, sizeof before), 0);
    EXPECT_EQ(gl_r.target_fb, target);
    EXPECT_TRUE(peek() == before_picture);
    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    EXPECT_EQ(frame_gen_stats().gen_samples.load(), 0u);
}

// A newer frame presented native-wide whose surface width no longer matches
// at the tick: no frame, and the plan still runs to its end.
TEST_F(FrameGenRedrawGl, AWideWidthChangeBeforeTheTickGivesNoFrameAndThePlanStillEnds) {
    frame(true);
    frame_gen_record_frame();
    frame(true);
    frame_gen_record_frame();
    const FrameGenPool pool = frame_gen_pool();
    FrameGenRecordedFrame* newer = frame_gen_record(pool.last);
    newer->wide_present = 1;
    newer->wide_width = 400;  // the surface is off now
    FrameGenPlan& plan = frame_gen_plan();
    plan.older_record = pool.previous;
    plan.newer_record = pool.last;
    plan.count = 1;
    plan.next_index = 1;
    plan.base_ns = plan.deadline_ns = render_clock_ns();
    plan.period_ns = 33333333;
    plan.spacing_ns = 16666667;
    plan.planned = 1;
    const u64 next = frame_gen_tick(nullptr, plan.base_ns);
    EXPECT_EQ(next, plan.base_ns + plan.spacing_ns);
    EXPECT_EQ(frame_gen_stats().generated.load(), 0u);
    EXPECT_EQ(frame_gen_tick(nullptr, next), 0u);
    EXPECT_EQ(plan.planned, 0);
    EXPECT_EQ(frame_gen_stats().flushed.load(), 0u);
}

// With the older record as the base, the phase is counted from the other
// end: phase 0.25 on the older base draws what phase 0.75 draws on the newer
// one. The camera here slides 30 units sideways at depth 300 (H 300): a
// triangle moves 30 x (1 - phase) pixels.
TEST_F(FrameGenRedrawGl, AnOlderBaseTurnsPhaseAQuarterIntoThreeQuarters) {
    const auto hinted = [](s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2, u32 key) {
        FrameGenVertexHint h{};
        const s32 xy[6] = {x0, y0, x1, y1, x2, y2};
        for (int k = 0; k < 3; ++k) {
            h.keys[k] = key + static_cast<u32>(k);
            h.xy[2 * k] = xy[2 * k];
            h.xy[2 * k + 1] = xy[2 * k + 1];
            h.xyz[3 * k] = xy[2 * k] - 160;
            h.xyz[3 * k + 1] = xy[2 * k + 1] - 120;
            h.xyz[3 * k + 2] = 300;
            h.h[k] = 300;
        }
        RenderCommandHeader head{};
        head.op = RENDER_CMD_FRAME_GEN_VERTICES;
        head.payload_bytes = sizeof h;
        render_execute_command(nullptr, &head, &h);
        run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {x0, y0, x1, y1, x2, y2, 0x03E0});
    };
    run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0421});
    hinted(100, 60, 200, 70, 140, 180, 1);
    frame_gen_record_frame();
    const FrameGenPool pool = frame_gen_pool();
    const FrameGenRecordedFrame* rec = frame_gen_record(pool.last);
    ASSERT_EQ(rec->projections.count, 1u);

    FrameGenRuntime& rt = frame_gen_runtime();
    rt.camera = FrameGenCamera{};
    rt.camera.verdict_ok = 1;
    rt.camera.views = 1;
    rt.camera.view[0].ok = 1;
    rt.camera.view[0].vertices = 3;
    rt.camera.view[0].rotation[0] = 1;
    rt.camera.view[0].translation[0] = 30;
    const float area[4] = {0, 0, 319, 239};
    std::memcpy(rt.camera.view[0].area, area, sizeof area);
    ASSERT_EQ(frame_gen_grow_states(1), 1);
    for (int k = 0; k < 3; ++k) rt.states[k] = FrameGenVertexState{FRAME_GEN_PLACE_CAMERA, 0, 1, {}};

    FrameGenPlan& plan = frame_gen_plan();
    plan.older_record = plan.newer_record = pool.last;
    const auto generated = [&](int base_is_older, double phase) {
        plan.base_is_older = base_is_older;
        EXPECT_EQ(frame_gen_make_inbetween(phase), 1);
        std::vector<u8> rgba(320 * 240 * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rt.surface_fb);
        gl.ReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return rgba;
    };
    const std::vector<u8> older_quarter = generated(1, 0.25);
    const std::vector<u8> newer_three_quarters = generated(0, 0.75);
    const std::vector<u8> newer_quarter = generated(0, 0.25);
    EXPECT_TRUE(older_quarter == newer_three_quarters);
    EXPECT_FALSE(older_quarter == newer_quarter);
}

}  // namespace
}  // namespace frame_gen_redraw_gl_test
