// The redraw of a recorded frame, depth reprojection and the drawing of one
// in-between on a real GPU driver (Xvfb, Mesa), with the direct backend:
// commands are executed and recorded as the render thread does, then redrawn
// or reprojected over a stand-in for the copied newer frame and compared
// with the same picture drawn directly; the in-between leaves the
// rasterizer's state as it found it.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_redraw.h"
#include "framegen/frame_gen_reproject.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/gl_internal.h"
#include "config/env_switch.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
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

    void SetUp() override { start(1, false); }
    // The renderer at `scale` (dynamic resolution requested first when
    // `dynres` is set), neutral drawing state, frame generation on and
    // recording the display at (0, 0).
    void start(int scale, bool dynres) {
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        set_dynamic_resolution(dynres ? 1 : 0);
        gl_direct_ops()->set_scale(scale);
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
        set_dynamic_resolution(0);
        gl_direct_ops()->set_scale(1);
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
    // Two cleared frames recorded and an in-between planned from the older
    // to the newer; answers the pool that holds them.
    static FrameGenPool record_two_frames_and_plan_one() {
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
        // The queue mark as the planner takes it: the render ring's frame
        // count stays as the last render thread in this process left it.
        RenderThreadStats ring{};
        render_worker_stats(&ring);
        plan.frames_queued_at_plan = ring.frames_produced;
        return pool;
    }
    // The vertex hint of the next triangle at screen positions xy: view-space
    // X and Y about the centre (160, 120) at depth z with projection scale h,
    // keys from `key`.
    static void hint(const s32 xy[6], s32 z, s32 h, u32 key) {
        FrameGenVertexHint v{};
        for (int k = 0; k < 3; ++k) {
            v.keys[k] = key + static_cast<u32>(k);
            v.xy[2 * k] = xy[2 * k];
            v.xy[2 * k + 1] = xy[2 * k + 1];
            v.xyz[3 * k] = (xy[2 * k] - 160) * z / h;
            v.xyz[3 * k + 1] = (xy[2 * k + 1] - 120) * z / h;
            v.xyz[3 * k + 2] = z;
            v.h[k] = h;
        }
        RenderCommandHeader head{};
        head.op = RENDER_CMD_FRAME_GEN_VERTICES;
        head.payload_bytes = sizeof v;
        render_execute_command(nullptr, &head, &v);
    }
    // A hinted flat triangle.
    static void flat(const s32 xy[6], s32 z, s32 h, u32 key, s32 colour) {
        hint(xy, z, h, key);
        run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {xy[0], xy[1], xy[2], xy[3], xy[4], xy[5], colour});
    }
    // A camera estimate of one view over the display that did not move.
    static void still_camera() {
        FrameGenCamera& c = frame_gen_runtime().camera;
        c = FrameGenCamera{};
        c.verdict_ok = 1;
        c.views = 1;
        c.view[0].ok = 1;
        c.view[0].vertices = 3;
        c.view[0].rotation[0] = 1;
        const float area[4] = {0, 0, 319, 239};
        std::memcpy(c.view[0].area, area, sizeof area);
    }
    // Every vertex of `count` projections placed by `place` in view 0.
    static void place_all(u32 count, u8 place) {
        ASSERT_EQ(frame_gen_grow_states(count), 1);
        for (u32 i = 0; i < 3 * count; ++i) frame_gen_runtime().states[i] = FrameGenVertexState{place, 0, 1, {}};
    }
    static std::vector<u8> read_rgba(GLuint fb, int x, int y, int w, int h) {
        std::vector<u8> rgba(size_t(w) * h * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        gl.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return rgba;
    }
    // The reprojection debug switches as the variables say, read again when
    // the programs are built next.
    static void reprojection_switches(const char* debug, const char* no_prev) {
        for (const auto& [name, value] : {std::pair{"PSX_RP_DEBUG", debug}, std::pair{"PSX_RP_NOPREV", no_prev}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        env_cache_reset();
        frame_gen_release_reprojection();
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
    const FrameGenPool pool = record_two_frames_and_plan_one();
    FrameGenPlan& plan = frame_gen_plan();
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
    const FrameGenPool pool = record_two_frames_and_plan_one();
    FrameGenRecordedFrame* newer = frame_gen_record(pool.last);
    newer->wide_present = 1;
    newer->wide_width = 400;  // the surface is off now
    FrameGenPlan& plan = frame_gen_plan();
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

// The three widescreen state words: a redraw starts from the record's own
// (its snapshot) and applies a recorded command 33 as the executor does; an
// in-between puts the live words back.
TEST_F(FrameGenRedrawGl, TheWidescreenStateWordsFollowTheRecordAndTheLiveOnesComeBack) {
    const auto words = [] {
        const GlWideState w = render_wide_state();
        return std::vector<s32>{w.flat_backdrop, w.wide_span, w.hud_tags_active};
    };
    run(RENDER_CMD_SET_WIDE_STATE, {1, 16, 0});
    frame(true);
    frame_gen_record_frame();  // the next record starts from (1, 16, 0)
    frame(true);
    frame_gen_record_frame();
    const s32 snapshot_only = frame_gen_pool().last;
    run(RENDER_CMD_SET_WIDE_STATE, {0, 8, 1});
    frame(true);
    frame_gen_record_frame();
    const s32 with_command = frame_gen_pool().last;
    ASSERT_NE(snapshot_only, with_command);

    render_set_wide_state(GlWideState{1, 99, 1});
    frame_gen_rerender(nullptr, frame_gen_record(snapshot_only), 0.5, 0);
    EXPECT_EQ(words(), (std::vector<s32>{1, 16, 0}));
    frame_gen_rerender(nullptr, frame_gen_record(with_command), 0.5, 0);
    EXPECT_EQ(words(), (std::vector<s32>{0, 8, 1}));

    render_set_wide_state(GlWideState{1, 99, 1});
    FrameGenPlan& plan = frame_gen_plan();
    plan.older_record = snapshot_only;
    plan.newer_record = with_command;
    plan.count = 1;
    plan.next_index = 1;
    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    EXPECT_EQ(words(), (std::vector<s32>{1, 99, 1}));
}

// After a reprojection the redraw adds only what the warp cannot move: the
// first camera-following triangle of the view is left out (it only opens the
// view), and of the two small movers after it the textured one is drawn, at
// its perspective in-between (40 units sideways at depth 256, H 256: 20
// pixels at phase 0.5), the untextured one is not.
TEST_F(FrameGenRedrawGl, AfterReprojectionTheViewsFirstCameraTriangleIsLeftOutAndOnlyTheTexturedMoverIsDrawn) {
    constexpr u16 kTexPage = 10 | (2 << 7);  // x 640, 15-bit: the VRAM's 0x2108
    const s32 follower[6] = {20, 40, 200, 50, 60, 200};
    const s32 textured[6] = {120, 60, 160, 60, 120, 100};
    const s32 untextured[6] = {220, 120, 260, 120, 220, 160};
    run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0421});
    flat(follower, 256, 256, 1, 0x03E0);
    hint(textured, 256, 256, 4);
    run(RENDER_CMD_DRAW_TEXTURED_TRIANGLE,
        {textured[0], textured[1], 0, 0, textured[2], textured[3], 31, 0, textured[4], textured[5], 0, 31, 0, 0,
         kTexPage});
    flat(untextured, 256, 256, 7, 0x7C00);
    frame_gen_record_frame();
    const FrameGenRecordedFrame* rec = frame_gen_record(frame_gen_pool().last);
    ASSERT_EQ(rec->projections.count, 3u);
    ASSERT_EQ(rec->projections.items[1].sx[0], 120.0f);

    still_camera();
    place_all(3, FRAME_GEN_PLACE_OBJECT);
    FrameGenRuntime& rt = frame_gen_runtime();
    for (int k = 0; k < 3; ++k) rt.states[k].place = FRAME_GEN_PLACE_CAMERA;
    for (u32 i = 1; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            const float* xyz = rec->projections.items[i].xyz + 3 * k;
            FrameGenVertexState& st = rt.states[3 * i + k];
            st.previous[0] = xyz[0] - 40;
            st.previous[1] = xyz[1];
            st.previous[2] = xyz[2];
        }

    run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0010});
    gl_direct_ops()->draw_textured_triangle(textured[0] - 20, textured[1], 0, 0, textured[2] - 20, textured[3], 31, 0,
                                            textured[4] - 20, textured[5], 0, 31, 0, 0, kTexPage);
    const std::vector<u16> expected = peek();

    run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x0010});
    rt.reprojected = 1;
    frame_gen_rerender(nullptr, rec, 0.5, 0);
    rt.reprojected = 0;
    EXPECT_TRUE(peek() == expected);
}

// Two planes meeting at column 160, seen by a camera that did not move, with
// the warp's debug colours (PSX_RP_DEBUG=1: warped cells show their grid
// position with blue at one half; cells left in place keep the copied newer
// frame, red here). At depths 100 and 111 the cells across the seam span
// more than 100 x 1.06 + 4 and stay; at 100 and 105 every cell is warped.
TEST_F(FrameGenRedrawGl, ACellAcrossDepths100And111StaysInPlaceAndAcross100And105IsWarped) {
    const struct {
        s32 right_depth;
        bool seam_kept;
    } cases[] = {{111, true}, {105, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.right_depth);
        reprojection_switches("1", nullptr);
        run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x001F});
        const s32 left[2][6] = {{0, 0, 160, 0, 0, 240}, {160, 0, 160, 240, 0, 240}};
        const s32 right[2][6] = {{160, 0, 320, 0, 160, 240}, {320, 0, 320, 240, 160, 240}};
        for (int t = 0; t < 2; ++t) flat(left[t], 100, 100, 1 + 3 * t, 0x03E0);
        for (int t = 0; t < 2; ++t) flat(right[t], c.right_depth, 100, 7 + 3 * t, 0x7C00);
        run(RENDER_CMD_FILL, {0, 0, 320, 240, 0x001F});  // the captured frame: all red
        frame_gen_record_frame();
        const s32 last = frame_gen_pool().last;
        const FrameGenRecordedFrame* rec = frame_gen_record(last);
        ASSERT_EQ(rec->projections.count, 4u);
        still_camera();
        place_all(4, FRAME_GEN_PLACE_CAMERA);
        frame_gen_plan().newer_record = last;
        frame_gen_capture_source(last);
        ASSERT_EQ(frame_gen_surfaces(0), 1);
        const GLuint target = frame_gen_runtime().surface_fb;
        ASSERT_EQ(frame_gen_reproject(rec, nullptr, 0.5, target, 0, 0, 320, 240, 0, 1), 1);
        const std::vector<u8> out = read_rgba(target, 0, 0, 320, 240);
        int warped = 0, kept_at_seam = 0, kept_elsewhere = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const u8* p = &out[(size_t(y) * 320 + x) * 4];
                const bool kept = p[0] > 200 && p[1] == 0 && p[2] == 0;
                warped += std::abs(int(p[2]) - 128) <= 1;
                (x == 159 ? kept_at_seam : kept_elsewhere) += kept;
            }
        EXPECT_EQ(kept_at_seam, c.seam_kept ? 240 : 0);
        EXPECT_EQ(kept_elsewhere, 0);
        EXPECT_EQ(warped, 320 * 240 - kept_at_seam);
    }
    reprojection_switches(nullptr, nullptr);
}

// A small untracked element that moved between the frames (22 pixels to
// the right) is filled from the older frame where it now stands; with
// PSX_RP_NOPREV it is filled from the newer frame, and the in-between is the
// newer frame itself.
TEST_F(FrameGenRedrawGl, AMovingUntrackedElementComesFromTheOlderFrameUnlessNoPrevIsSet) {
    for (const bool no_prev : {false, true}) {
        SCOPED_TRACE(no_prev);
        reprojection_switches(nullptr, no_prev ? "1" : nullptr);
        const auto draw = [](u16 background, s32 x) {
            run(RENDER_CMD_FILL, {0, 0, 320, 240, background});
            run(RENDER_CMD_DRAW_FLAT_TRIANGLE, {x, 40, x + 20, 40, x, 60, 0x7FFF});
            frame_gen_record_frame();
            frame_gen_capture_source(frame_gen_pool().last);
            return read_rgba(gl_r.target_fb, 0, 0, 320, 240);
        };
        const std::vector<u8> older_picture = draw(0x7C00, 40);
        const std::vector<u8> newer_picture = draw(0x03E0, 62);
        const FrameGenPool pool = frame_gen_pool();
        frame_gen_runtime().camera = FrameGenCamera{};
        frame_gen_plan().newer_record = pool.last;
        ASSERT_EQ(frame_gen_surfaces(0), 1);
        const GLuint target = frame_gen_runtime().surface_fb;
        ASSERT_EQ(frame_gen_reproject(frame_gen_record(pool.last), frame_gen_record(pool.previous), 0.5, target, 0, 0,
                                      320, 240, 0, 1),
                  1);
        const std::vector<u8> out = read_rgba(target, 0, 0, 320, 240);
        if (no_prev) {
            EXPECT_TRUE(out == newer_picture);
            continue;
        }
        int from_older = 0, outside = 0, neither = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const size_t i = (size_t(y) * 320 + x) * 4;
                const bool newer = std::memcmp(&out[i], &newer_picture[i], 4) == 0;
                const bool older = std::memcmp(&out[i], &older_picture[i], 4) == 0;
                neither += !newer && !older;
                if (older && !newer) {
                    ++from_older;
                    outside += x < 62 || x > 82 || y < 40 || y > 60;
                }
            }
        EXPECT_EQ(neither, 0);
        EXPECT_EQ(outside, 0);
        EXPECT_GE(from_older, 170);  // the triangle covers about 200 pixels
    }
    reprojection_switches(nullptr, nullptr);
}

// The newer frame captured at scale 2, then a dynamic-resolution step to 1x
// before the tick: the source slot no longer fits, so the in-between falls
// back to the copy and redraw (counted), and equals the one the method
// "redraw" makes. At the captured scale the same plan reprojects.
TEST_F(FrameGenRedrawGl, AScaleChangeBeforeTheTickMakesReprojectionFallBackToTheRedraw) {
    gl_renderer_shutdown();
    start(2, true);
    ASSERT_EQ(dynres_max_level(), 2);
    const FrameGenPool pool = record_two_frames_and_plan_one();
    FrameGenPlan& plan = frame_gen_plan();
    frame_gen_settings().method_reproject = 1;
    still_camera();
    frame_gen_capture_source(pool.last);
    const FrameGenStats& stats = frame_gen_stats();

    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    EXPECT_EQ(stats.reprojected.load(), 1u);
    EXPECT_EQ(stats.reproject_fallback.load(), 0u);

    ASSERT_EQ(dynres_set_level(1), 1);
    ASSERT_EQ(gl_r.target_scale, 1);
    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    EXPECT_EQ(stats.reprojected.load(), 1u);
    EXPECT_EQ(stats.reproject_fallback.load(), 1u);
    EXPECT_EQ(stats.generated.load(), 2u);
    const std::vector<u8> fallback = read_rgba(frame_gen_runtime().surface_fb, 0, 0, 320, 240);

    frame_gen_settings().method_reproject = 0;
    EXPECT_EQ(frame_gen_make_inbetween(0.5), 1);
    EXPECT_TRUE(read_rgba(frame_gen_runtime().surface_fb, 0, 0, 320, 240) == fallback);
}

}  // namespace
}  // namespace frame_gen_redraw_gl_test
