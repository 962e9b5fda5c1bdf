// The render-pass engine on the OpenGL renderer (Xvfb, Mesa) with the
// render-pass test program: the guest's GP0 drawing reaches GL, the pass
// images and stereo eyes hold what the same drawing outside a pass leaves in
// VRAM, VRAM and the machine come back as they were (verification on), and
// the write journal's refusals count as the engine's faults.
#include "render_pass_machine.h"

#include "../gl/gl_test_window.h"
#include "config/env_switch.h"
#include "core/interp/dispatch_miss.h"
#include "framegen/render_pass_diag.h"
#include "framegen/stereo.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/present/present_blend.h"
#include "gl/pass/render_pass_gl.h"
#include "shell/netplay/netplay.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixture_missing.h"

namespace render_pass_engine_gl_test {
namespace {

#ifdef KELVANE_RENDERPASS_EXE

HostWindow* pass_window() {
    static HostWindow* window = gl_test_window_make("render pass engine test", 320, 240);
    return window;
}

// Every surface of GL VRAM and its CPU copy.
struct GlVram {
    std::vector<u8> colour, stencil;
    std::vector<u16> raw, cpu;
    bool operator==(const GlVram& o) const {
        return colour == o.colour && stencil == o.stencil && raw == o.raw && cpu == o.cpu;
    }
};

void flush_drawing() {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
}

GlVram read_gl_vram() {
    flush_drawing();
    const int s = gl_r.target_scale;
    GlVram v;
    v.colour.resize(size_t(1024) * s * 512 * s * 4);
    v.stencil.resize(size_t(1024) * s * 512 * s);
    v.raw.resize(1024 * 512);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE, v.colour.data());
    gl.ReadPixels(0, 0, 1024 * s, 512 * s, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, v.stencil.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.native_fb);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, v.raw.data());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    v.cpu.assign(gl_state.vram_cpu, gl_state.vram_cpu + 1024 * 512);
    return v;
}

// RGBA rows of a rectangle of a framebuffer.
std::vector<u8> read_rgba(GLuint framebuffer, int x, int y, int w, int h) {
    std::vector<u8> out(size_t(w) * h * 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}

std::vector<u8> read_texture(GLuint texture, int w, int h) {
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<u8> out = read_rgba(fb, 0, 0, w, h);
    gl.DeleteFramebuffers(1, &fb);
    return out;
}

RenderPassStats stats() {
    RenderPassStats s{};
    render_pass_stats_copy(&s);
    return s;
}

// The renderer's own pass operations, with the plain-pass planner handing
// out the phases a test sets.
std::vector<u32> planned_phases;
const RenderPassBackend& renderer_with_planner() {
    static RenderPassBackend table;
    render_pass_set_backend(nullptr);
    table = render_pass_backend();
    table.plan = [](u32, u32, u32* out, u32 capacity, u32* candidates) {
        *candidates = static_cast<u32>(planned_phases.size());
        u32 n = 0;
        for (u32 a : planned_phases)
            if (n < capacity) out[n++] = a;
        return n;
    };
    return table;
}

void set_verify(const char* value) {
    if (value)
        setenv("PSX_RENDER_PASS_VERIFY", value, 1);
    else
        unsetenv("PSX_RENDER_PASS_VERIFY");
    env_cache_reset();
    render_pass_module_reset();
    pass_gl_reset();
}

// The machine with the GPU drawing through the GL renderer at scale 2, over
// a VRAM of random pixels, blending set up the way plain passes need it.
class RenderPassRenderer : public RenderPassMachine {
protected:
    static constexpr int kScale = 2;

    void SetUp() override {
        RenderPassMachine::SetUp();
        if (HasFatalFailure()) return;
        HostWindow* window = pass_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(kScale);
        ASSERT_TRUE(gl_test_renderer_start(window));
        render_use_backend(gl_direct_ops());
        std::mt19937 rng(51);
        u16* vram = gpu_vram();
        for (int i = 0; i < 1024 * 512; ++i) vram[i] = static_cast<u16>(rng());
        backend_init(vram);
        gl_mark_dirty_rect(0, 0, 1023, 511);
        gl_upload_dirty_vram();
        gl_flush_dirty_union();
        planned_phases.clear();
        render_pass_set_backend(&renderer_with_planner());
        set_verify("1");
        const RpParams& p = params();
        gl_blend.on = 1;
        gl_blend.flip_source = 1;
        gl_blend.guest_hz = 60.0;
        gl_blend.held = 0;
        gl_blend_history.count = 1;
        gl_blend_history.source_w = p.rect_w * kScale;
        gl_blend_history.source_h = p.rect_h * kScale;
    }

    void TearDown() override {
        gl_r.dual_raster = 0;
        netplay_reset_for_tests();
        set_verify(nullptr);
        stereo_test_reset();
        pass_gl_reset();
        present_blend_settings_reset();
        gl_renderer_shutdown();
        gl_direct_ops()->init(nullptr);
        gl_direct_ops()->set_scale(1);
        RenderPassMachine::TearDown();
    }

    // The plain passes of one frame at the planned phases.
    int multiview() {
        const RpParams& p = params();
        const RenderPassMultiviewRequest r{20, 1, 0, p.rect_x, p.rect_y, p.rect_w, p.rect_h};
        return render_pass_multiview_run(&cpu.ctx, &r, run_entry, this);
    }

    // The program's entry with the journal unable to save anything: every
    // write outside the rectangle is refused.
    static int fill_without_journal(CpuContext* ctx, void* user, u32 alpha) {
        pass_test_refuse_framebuffers(1);
        const int drew = run_entry(ctx, user, alpha);
        pass_test_refuse_framebuffers(0);
        return drew;
    }

    // What the quad leaves in the rectangle when the guest draws it for
    // real, outside any pass.
    std::vector<u8> drawn_for_real() {
        cpu.ctx.gpr[31] = text_end;
        EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, RP_ENTRY(RP_DRAW_QUAD), text_end, RENDER_PASS_SPAN_INSTRUCTIONS), 1);
        flush_drawing();
        const RpParams& p = params();
        return read_rgba(gl_r.target_fb, p.rect_x * kScale, p.rect_y * kScale, p.rect_w * kScale,
                         p.rect_h * kScale);
    }
};

TEST_F(RenderPassRenderer, PlainPassesDrawTheGuestsPictureAndLeaveNoTrace) {
    planned_phases = {0x4000, 0x8000, 0xC000};
    const GlVram vram_before = read_gl_vram();
    const MachineImage before = MachineImage::take(cpu.ctx);
    entry = RP_DRAW_QUAD;
    ASSERT_EQ(multiview(), 3);
    RenderPassStats s = stats();
    EXPECT_EQ(s.passes, 3u);
    EXPECT_EQ(s.verify_checks, 3u);
    EXPECT_EQ(s.verify_mismatch, 0u) << "machine hash and the GL side's VRAM check";
    EXPECT_EQ(pass_verify_vram(), 1);
    MachineImage::take(cpu.ctx).expect_equal(before);
    EXPECT_TRUE(read_gl_vram() == vram_before) << "GL VRAM, its stencil, raw mirror and CPU copy";

    // One generation: the picture at phase 0 and one image per pass.
    const int g = pass_generation_filling();
    const PassGeneration* rec = pass_generation(g);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->count, 4);
    const u32 phases[4] = {0, 0x4000, 0x8000, 0xC000};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rec->alphas[i], phases[i]) << i;

    // Each pass image is what the guest's drawing leaves in the rectangle.
    const RpParams& p = params();
    const std::vector<u8> before_drawing =
        read_rgba(gl_r.target_fb, p.rect_x * kScale, p.rect_y * kScale, p.rect_w * kScale, p.rect_h * kScale);
    EXPECT_EQ(read_texture(pass_generation_image(g, 0), p.rect_w * kScale, p.rect_h * kScale), before_drawing);
    const std::vector<u8> drawn = drawn_for_real();
    ASSERT_NE(drawn, before_drawing) << "the quad changes the rectangle";
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(read_texture(pass_generation_image(g, i), p.rect_w * kScale, p.rect_h * kScale) == drawn) << i;
}

// Each eye draws the quad at its own offset, written into the guest's
// parameters inside the pass.
int draw_eye(CpuContext* ctx, void* user, u32 eye) {
    RpParams* p = reinterpret_cast<RpParams*>(mem_ram_base() + (RP_PARAMS_ADDR & mem_ram_mask));
    p->view_x = eye ? 12 : 4;
    return render_pass_run_span(ctx, RP_ENTRY(RP_DRAW_QUAD), *static_cast<u32*>(user));
}

TEST_F(RenderPassRenderer, AStereoPairHoldsEachEyesPictureAndLeavesNoTrace) {
    const GlVram vram_before = read_gl_vram();
    const MachineImage before = MachineImage::take(cpu.ctx);
    const RenderPassRequest r = request(1);
    ASSERT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, &text_end), 1);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.verify_checks, 2u);
    EXPECT_EQ(s.verify_mismatch, 0u);
    MachineImage::take(cpu.ctx).expect_equal(before);
    EXPECT_TRUE(read_gl_vram() == vram_before);

    // Each eye is what the guest draws for real at that eye's offset, over
    // the picture the pair started from.
    const RpParams& p = params();
    std::vector<u16> background(size_t(p.rect_w) * p.rect_h);
    for (int row = 0; row < p.rect_h; ++row)
        std::copy_n(gl_state.vram_cpu + (p.rect_y + row) * 1024 + p.rect_x, p.rect_w,
                    background.begin() + row * p.rect_w);
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye);
        StereoShownEye shown{};
        ASSERT_EQ(stereo_shown_eye(eye, &shown), 1);
        ASSERT_EQ(shown.width, p.rect_w * kScale);
        ASSERT_EQ(shown.height, p.rect_h * kScale);
        const std::vector<u8> captured = read_rgba(shown.framebuffer, 0, 0, shown.width, shown.height);
        for (int row = 0; row < p.rect_h; ++row)
            std::copy_n(background.begin() + row * p.rect_w, p.rect_w,
                        gl_state.vram_cpu + (p.rect_y + row) * 1024 + p.rect_x);
        gl_mark_dirty_rect(p.rect_x, p.rect_y, p.rect_x + p.rect_w - 1, p.rect_y + p.rect_h - 1);
        gl_upload_dirty_vram();
        params().view_x = eye ? 12 : 4;
        EXPECT_TRUE(drawn_for_real() == captured);
    }
}

TEST_F(RenderPassRenderer, ARefusedBeginKeepsTheRenderersRecord) {
    planned_phases = {0x8000};
    gl_blend_history.source_w = 320 * kScale;  // the last capture is not the rectangle's size
    entry = RP_DRAW_QUAD;
    EXPECT_EQ(multiview(), 0);
    EXPECT_FALSE(callback_ran);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.begin_refused, 1u);
    EXPECT_STREQ(s.failure_reason, "capture_size");
    EXPECT_STREQ(s.last_failure.gl.reason, "capture_size");
    EXPECT_EQ(s.last_failure.gl.capture_w, 320 * kScale);
    EXPECT_EQ(s.last_failure.gl.requested_w, params().rect_w * kScale);
    EXPECT_EQ(s.last_failure.gl.hr_scale, kScale);
}

TEST_F(RenderPassRenderer, ALocalViewKeepsTheGuestsPictureInVramAndNothingElse) {
    netplay_set_session_active_for_tests(1);
    gl_r.dual_raster = 1;
    const GlVram vram_before = read_gl_vram();
    const MachineImage before = MachineImage::take(cpu.ctx);
    entry = RP_DRAW_QUAD;
    const RenderPassRequest r = request();
    ASSERT_EQ(render_pass_run(&cpu.ctx, &r, run_entry, this), 1);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.local_views, 1u);
    EXPECT_EQ(s.verify_mismatch, 0u);
    MachineImage::take(cpu.ctx).expect_equal(before);
    const GlVram after = read_gl_vram();
    EXPECT_TRUE(after.cpu == vram_before.cpu) << "the CPU copy is the game's";
    const RpParams& p = params();
    const std::vector<u8> kept =
        read_rgba(gl_r.target_fb, p.rect_x * kScale, p.rect_y * kScale, p.rect_w * kScale, p.rect_h * kScale);
    // Outside the rectangle GL VRAM is as it was.
    const int s2 = kScale, row = 1024 * s2 * 4;
    for (int y = 0; y < 512 * s2; ++y) {
        const bool rows_inside = y >= p.rect_y * s2 && y < (p.rect_y + p.rect_h) * s2;
        const size_t at = size_t(y) * row;
        if (!rows_inside) {
            ASSERT_TRUE(std::equal(vram_before.colour.begin() + at, vram_before.colour.begin() + at + row,
                                   after.colour.begin() + at))
                << "row " << y;
            continue;
        }
        const size_t left = size_t(p.rect_x) * s2 * 4, right = size_t(p.rect_x + p.rect_w) * s2 * 4;
        ASSERT_TRUE(std::equal(vram_before.colour.begin() + at, vram_before.colour.begin() + at + left,
                               after.colour.begin() + at))
            << "row " << y;
        ASSERT_TRUE(std::equal(vram_before.colour.begin() + at + right, vram_before.colour.begin() + at + row,
                               after.colour.begin() + at + right))
            << "row " << y;
    }
    // Inside it is what the guest draws for real.
    gl_r.dual_raster = 0;
    EXPECT_TRUE(drawn_for_real() == kept);
}

TEST_F(RenderPassRenderer, WritesOutsideTheRectangleAreJournaledOrRefusedAndCounted) {
    planned_phases = {0x8000};
    const GlVram vram_before = read_gl_vram();
    const u32 leaks_before = pass_leaks();
    const RpParams& p = params();
    const RenderPassMultiviewRequest r{20, 1, 0, p.rect_x, p.rect_y, p.rect_w, p.rect_h};
    entry = RP_FILL_OUTSIDE;

    // Refused (the journal has no surfaces yet and can make none): seven
    // faults in one pass.
    params().fills = 7;
    MachineImage before = MachineImage::take(cpu.ctx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, fill_without_journal, this), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: render pass rolled back (VRAM write outside the pass rect)"), std::string::npos)
        << err;
    EXPECT_EQ(pass_leaks() - leaks_before, 7u);
    RenderPassStats s = stats();
    EXPECT_EQ(s.vram_leaks, 7u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_EQ(s.verify_mismatch, 0u);
    EXPECT_TRUE(read_gl_vram() == vram_before) << "no refused fill reached VRAM";
    MachineImage::take(cpu.ctx).expect_equal(before);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_READY);

    // Journaled: saved first, put back at the end; the pass stands.
    params().fills = 3;
    before = MachineImage::take(cpu.ctx);
    const u64 journaled = pass_journaled();
    EXPECT_EQ(multiview(), 1);
    EXPECT_EQ(pass_journaled() - journaled, 3u);
    EXPECT_EQ(pass_leaks() - leaks_before, 7u);
    EXPECT_EQ(stats().verify_mismatch, 0u);
    EXPECT_TRUE(read_gl_vram() == vram_before) << "the journal put the fills back";
    MachineImage::take(cpu.ctx).expect_equal(before);

    // A spinning pass is the eighth fault.
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, run_forever, this), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: render passes disabled for this session after 8 faults\n"), std::string::npos)
        << err;
    s = stats();
    EXPECT_EQ(s.watchdog, 1u);
    EXPECT_EQ(s.verify_mismatch, 0u);
    EXPECT_TRUE(read_gl_vram() == vram_before);
    MachineImage::take(cpu.ctx).expect_equal(before);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_DISABLED);
}

#else
FIXTURE_MISSING(RenderPassRenderer, "the render-pass test program (KELVANE_RENDERPASS_EXE)")
#endif

}  // namespace
}  // namespace render_pass_engine_gl_test
