// Threaded mode on a real GPU driver (Xvfb, Mesa): the render thread's
// start rules, the direct backend's oracle scenes sent through the threaded
// table and read back byte for byte alike, the 24-bit display that keeps the
// context on this thread, frame cost measurement across a hand-over, and the
// present thread taking 300 frames through its slots.
#include "gl/gl_api.h"
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/thread/gl_threaded.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace render_thread_gl_test {
namespace {

HostWindow* render_test_window() {
    static HostWindow* window = gl_test_window_make("render thread test", 640, 480);
    return window;
}

using Scene = std::function<void(const RendererBackendOps&)>;

std::vector<u16> noise_vram() {
    std::vector<u16> vram(1024 * 512);
    std::mt19937 rng(7);
    for (u16& p : vram) p = static_cast<u16>(rng());
    return vram;
}

std::string last_acquire() {
    RenderAcquireRecord r{};
    return render_recent_acquires(&r, 1) ? r.reason : "";
}

class RenderThreadGl : public ::testing::Test {
protected:
    std::vector<u16> vram = noise_vram();
    void SetUp() override {
        HostWindow* window = render_test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(1);
        ASSERT_TRUE(gl_test_renderer_start(window));
        render_select_backend(RENDERER_OPENGL);
        restart_vram(noise_vram());
        gpu_st.display_depth = 0;
    }
    void TearDown() override {
        gpu_st.display_depth = 0;
        present_thread_configure(false, 3);
        gl_renderer_shutdown();  // stops the render thread first
        render_select_backend(RENDERER_SOFTWARE);
        gl_direct_ops()->init(nullptr);
        sw_init(nullptr);
    }
    // The test's VRAM from `start` in a neutral drawing state, all of it
    // marked for upload.
    void restart_vram(const std::vector<u16>& start) {
        vram = start;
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
    }
    // The scene on the current table, then the VRAM target read back (behind
    // a render thread the read is queued: its pixels are there once the
    // ring has run that far).
    static std::vector<u16> draw(const Scene& scene) {
        scene(*render_current_backend());
        std::vector<u16> out(1024 * 512, 0);
        EXPECT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, out.data()), 1);
        render_ring_drain();
        return out;
    }
};

TEST_F(RenderThreadGl, DepthIsClampedAndASecondStartChangesNothing) {
    struct Case {
        int depth;
        int max_frames;
    };
    for (const Case c : {Case{0, 1}, Case{12, 8}, Case{3, 3}}) {
        ASSERT_EQ(render_thread_start(c.depth), 1) << c.depth;
        EXPECT_EQ(render_current_backend(), gl_threaded_ops());
        EXPECT_EQ(render_thread_start(5), 1);
        RenderThreadStats st{};
        render_worker_stats(&st);
        EXPECT_EQ(st.max_frames, c.max_frames) << c.depth;
        render_thread_stop();
        EXPECT_EQ(render_current_backend(), gl_direct_ops());
    }
}

// The direct backend's scenes, drawn directly and through the render
// thread from the same VRAM, read back alike; the threaded read-back is
// queued behind the scene (the context stays with the render thread) and
// has filled its buffer once the ring is drained.
TEST_F(RenderThreadGl, OracleScenesThroughTheThreadedTableReadBackAlike) {
    std::vector<u16> pixels(30 * 20);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u16>(i * 2654435761u >> 7);
    const Scene scenes[] = {
        [](const RendererBackendOps& o) {
            o.fill(1008, 500, 32, 24, 0x7C1F);
            o.copy(1000, 500, 0, 100, 64, 40);
            o.set_mask_bits(1, 1);
            o.copy(200, 200, 600, 20, 100, 60);
            o.set_mask_bits(0, 0);
        },
        [&](const RendererBackendOps& o) {
            o.oversize_upload(1010, 505, 30, 20, pixels.data());
            o.poke(1030, 520, 0x7FFF);
            o.draw_flat_rect(20, 20, 50, 30, 0x001F);
            for (int mode = 0; mode < 4; ++mode) {
                o.set_semi_transparency(1, mode);
                o.draw_flat_rect(40 + mode * 60, 60, 50, 30, 0x3DEF);
            }
            o.set_semi_transparency(0, 0);
        },
        [](const RendererBackendOps& o) {
            o.draw_textured_rect(300, 300, 32, 32, 0, 0, 0, 480, 0x0005);
            o.draw_textured_rect_span(420, 300, 16, 16, 31, 0, 15, 16, 0, 480, 0x0005);
            o.set_texture_modulation(20, 200, 90, 1);
            o.draw_textured_rect(300, 340, 32, 32, 0, 0, 0, 480, 0x0005);
            o.set_texture_modulation(128, 128, 128, 0);
            o.draw_flat_triangle(10, 300, 200, 320, 60, 460, 0x7E00);
            o.draw_shaded_triangle(500, 10, 0x001F, 700, 40, 0x03E0, 560, 200, 0x7C00);
            o.draw_textured_triangle(600, 300, 0, 0, 700, 300, 63, 0, 600, 400, 0, 63, 0, 480, 0x0005);
            o.draw_flat_line(0, 0, 300, 200, 0x7FFF);
            o.draw_shaded_line(10, 200, 0x001F, 310, 10, 0x7C00);
        },
    };
    int n = 0;
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(n++);
        restart_vram(noise_vram());
        const std::vector<u16> direct = draw(scene);

        restart_vram(noise_vram());
        ASSERT_EQ(render_thread_start(1), 1);
        render_thread_frame_end();  // the first frame of threaded mode
        RenderThreadStats before{}, after{};
        render_worker_stats(&before);
        const std::vector<u16> threaded = draw(scene);
        render_worker_stats(&after);
        EXPECT_EQ(after.acquires, before.acquires) << last_acquire();
        EXPECT_EQ(render_context_held(), 0);
        render_thread_stop();
        EXPECT_TRUE(direct == threaded);
    }
}

// A peek record the ring refuses borrows the context ("fbo_peek") and reads
// at once: the pixels are there when the call returns.
TEST_F(RenderThreadGl, ARefusedPeekRecordReadsAtOnceWithTheContext) {
    ASSERT_EQ(render_thread_start(1), 1);
    render_thread_frame_end();
    render_current_backend()->fill(16, 8, 32, 4, 0x7C1F);
    render_ring_refuse_reservations_for_tests(1);
    std::vector<u16> out(64 * 16, 0);
    EXPECT_EQ(gl_fbo_peek_queued(0, 0, 64, 16, out.data()), 1);
    render_ring_refuse_reservations_for_tests(0);
    EXPECT_EQ(last_acquire(), "fbo_peek");
    EXPECT_EQ(render_context_held(), 1);
    EXPECT_EQ(out[8 * 64 + 16], 0x7C1Fu);
    EXPECT_EQ(out[8 * 64 + 15], vram[8 * 1024 + 15]);
    render_thread_stop();
}

// A 24-bit display takes the context at the next backend call ("depth24")
// and keeps it across frame ends until the display leaves 24-bit colour.
TEST_F(RenderThreadGl, ATwentyFourBitDisplayKeepsTheContextOnThisThread) {
    const Scene scene = [](const RendererBackendOps& o) {
        o.fill(0, 0, 64, 64, 0x001F);
        gpu_st.display_depth = 1;
        o.fill(64, 0, 64, 64, 0x03E0);
        gpu_st.display_depth = 0;
        o.fill(128, 0, 64, 64, 0x7C00);
    };
    const std::vector<u16> direct = draw(scene);

    restart_vram(noise_vram());
    ASSERT_EQ(render_thread_start(1), 1);
    const RendererBackendOps& o = *render_current_backend();
    o.fill(0, 0, 64, 64, 0x001F);
    gpu_st.display_depth = 1;
    o.fill(64, 0, 64, 64, 0x03E0);
    EXPECT_EQ(render_context_held(), 1);
    EXPECT_EQ(last_acquire(), "depth24");
    render_thread_frame_end();
    EXPECT_EQ(render_context_held(), 1);  // ineligible: it stays
    gpu_st.display_depth = 0;
    render_thread_frame_end();
    EXPECT_EQ(render_context_held(), 0);  // back to the render thread
    gpu_st.display_depth = 1;
    render_thread_frame_end();
    EXPECT_EQ(last_acquire(), "ineligible");
    gpu_st.display_depth = 0;
    render_thread_frame_end();
    o.fill(128, 0, 64, 64, 0x7C00);
    std::vector<u16> threaded(1024 * 512, 0);
    EXPECT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, threaded.data()), 1);
    render_thread_stop();
    EXPECT_TRUE(direct == threaded);
}

// With the GPU timer off, frames are timed on the CPU alone; the frame that
// spans a hand-over is dropped and the next one counts again.
TEST_F(RenderThreadGl, AHandOverInsideATimedFrameDropsThatFrameOnly) {
    ScopedEnv env;
    env.set("PSX_DYNRES_GPU_TIMER", "0");
    const int was = render_set_gpu_timing(1);
    ASSERT_EQ(render_thread_start(1), 1);
    const RendererBackendOps& o = *render_current_backend();
    GlTimingStats before{};
    render_timing_stats(&before);
    auto frame = [&](bool hand_over) {
        o.fill(0, 0, 32, 32, 0x1234);
        if (hand_over) (void)o.vram_read(0, 0);
        o.fill(32, 0, 32, 32, 0x4321);
        render_thread_frame_end();
    };
    frame(false);  // opens the first timed frame
    frame(false);
    frame(true);
    frame(false);
    render_ring_drain();
    render_thread_stop();
    render_set_gpu_timing(was);
    GlTimingStats after{};
    render_timing_stats(&after);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
    EXPECT_EQ(after.frames - before.frames, 3u);
    EXPECT_EQ(after.gpu_frames, before.gpu_frames);
    EXPECT_GE(after.cpu_ns, before.cpu_ns);
}

// In threaded mode the blend hold travels as ring command 30 and takes
// effect on the render thread, resetting the history at each change only.
TEST_F(RenderThreadGl, TheBlendHoldIsCommandThirty) {
    present_blend_settings_reset();
    ASSERT_EQ(render_thread_start(1), 1);
    ASSERT_EQ(render_should_queue(), 1);
    gl_blend_history.count = 2;
    present_set_blend_hold(1);
    render_ring_drain();
    EXPECT_EQ(gl_blend.held, 1);
    EXPECT_EQ(gl_blend_history.count, 0);
    gl_blend_history.count = 2;
    present_set_blend_hold(1);  // no change: the history stays
    render_ring_drain();
    EXPECT_EQ(gl_blend_history.count, 2);
    present_set_blend_hold(0);
    render_ring_drain();
    EXPECT_EQ(gl_blend.held, 0);
    render_thread_stop();
    present_blend_settings_reset();
}

// From the emulation side a projected oversize triangle becomes one ring
// record (command 28) and is drawn by the render thread, never here.
TEST_F(RenderThreadGl, AProjectedOversizeTriangleIsOneRingRecord) {
    ASSERT_EQ(render_thread_start(1), 1);
    ASSERT_EQ(render_should_queue(), 1);
    RenderThreadStats before{}, after{};
    render_worker_stats(&before);
    const double tri[3][8] = {{10, 10, 1, 0, 0, 1, 1, 1}, {60, 10, 1, 0, 0, 1, 1, 1}, {10, 60, 1, 0, 0, 1, 1, 1}};
    projected_oversize(tri, 0, 0, 0, 1, -1, 0);
    render_worker_stats(&after);
    EXPECT_EQ(after.records - before.records, 1u);
    render_ring_drain();
    render_thread_stop();
}

TEST_F(RenderThreadGl, ThreeHundredFramesPassThroughThreeSlots) {
    present_thread_configure(true, 3);
    testing::internal::CaptureStdout();
    ASSERT_EQ(render_thread_start(1), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("kelvane: present thread on (3 slots)\n"), std::string::npos) << out;
    EXPECT_EQ(present_thread_active(), 1);
    const RendererBackendOps& o = *render_current_backend();
    for (int i = 0; i < 300; ++i) {
        o.fill(0, 0, 320, 240, static_cast<u16>(i * 37));
        present_oversize(0, 0, 320, 240, 0, 0);
        render_thread_frame_end();
    }
    render_ring_drain();
    present_thread_wait_idle();
    PresentThreadStats st{};
    present_thread_stats(&st);
    EXPECT_EQ(st.slots, 3);
    EXPECT_EQ(st.submits, 300u);
    EXPECT_EQ(st.presents, 300u);
    char json[512];
    ASSERT_GT(present_thread_json(json, sizeof json), 0);
    EXPECT_EQ(std::string(json).rfind("\"present_thread\":{\"active\":1,\"slots\":3,\"submits\":300,\"presents\":300,", 0),
              0u)
        << json;
    render_thread_stop();
    EXPECT_EQ(present_thread_active(), 0);
    EXPECT_EQ(present_thread_current_slot(), -1);
}

// Binding framebuffer 0 lands in the current slot while the present thread
// runs, and the slot follows the window's size; without it, 0 is the window.
TEST_F(RenderThreadGl, FramebufferZeroIsTheCurrentSlotWhileThePresentThreadRuns) {
    GLint bound = -1;
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);

    present_thread_configure(true, 3);
    testing::internal::CaptureStdout();
    ASSERT_EQ(render_thread_start(1), 1);
    testing::internal::GetCapturedStdout();
    render_sync_point("slot_test");  // the context comes to this thread
    const int slot = present_thread_current_slot();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(static_cast<unsigned>(bound), present_slot_framebuffer());
    int w = 0, h = 0, dw = 0, dh = 0;
    present_slot_size(slot, &w, &h);
    host_gl_get_drawable_size(render_test_window(), &dw, &dh);
    EXPECT_EQ(w, dw);
    EXPECT_EQ(h, dh);

    host_set_window_size(render_test_window(), 320, 240);
    for (int i = 0; i < 200 && (dw != 320 || dh != 240); ++i) {
        host_delay(5);
        host_gl_get_drawable_size(render_test_window(), &dw, &dh);
    }
    ASSERT_EQ(dw, 320);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    present_slot_size(slot, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    host_set_window_size(render_test_window(), 640, 480);
    render_thread_frame_end();  // back to the render thread
    render_thread_stop();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
}


// What the present thread's slot draw shows: it waits at a gate before
// drawing, and reads the window back after drawing, before the swap.
struct SlotDrawWatch {
    std::mutex lock;
    std::condition_variable cv;
    bool open = true;
    int drawn = 0;
    int w = 0, h = 0;
    std::vector<u8> rgba;  // bottom row first
};

void watch_slot_draw(void* ctx, int phase) {
    SlotDrawWatch& watch = *static_cast<SlotDrawWatch*>(ctx);
    std::unique_lock<std::mutex> hold(watch.lock);
    if (phase == 0) {
        watch.cv.wait_for(hold, std::chrono::seconds(20), [&] { return watch.open; });
        return;
    }
    host_gl_get_drawable_size(render_test_window(), &watch.w, &watch.h);
    watch.rgba.assign(static_cast<size_t>(watch.w) * watch.h * 4, 0);
    gl.Finish();
    gl_real_bind_framebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.ReadPixels(0, 0, watch.w, watch.h, GL_RGBA, GL_UNSIGNED_BYTE, watch.rgba.data());
    ++watch.drawn;
    watch.cv.notify_all();
}

// The slot picture: red and green count the column and row, blue is a
// one-pixel checkerboard (which linear filtering at half size turns grey).
u8 slot_texel(int x, int y, int channel) {
    if (channel == 0) return static_cast<u8>(x);
    if (channel == 1) return static_cast<u8>(y);
    return ((x + y) & 1) ? 255 : 0;
}

// Draws the slot picture into what framebuffer 0 now is (the current slot),
// putting back the bindings it uses.
void draw_slot_picture(int w, int h) {
    std::vector<u8> texels(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) texels[(static_cast<size_t>(y) * w + x) * 4 + c] = slot_texel(x, y, c);
    GLint texture = 0, read = 0, draw = 0, unpack = 4, unpack_buffer = 0;
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
    GLuint t = 0, fb = 0;
    gl.GenTextures(1, &t);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);  // the current slot
    gl.Disable(GL_SCISSOR_TEST);
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
    gl.DeleteFramebuffers(1, &fb);
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    gl.DeleteTextures(1, &t);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, unpack);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer));
}

bool resize_window(int w, int h) {
    host_set_window_size(render_test_window(), w, h);
    int dw = 0, dh = 0;
    for (int i = 0; i < 400; ++i) {
        host_gl_get_drawable_size(render_test_window(), &dw, &dh);
        if (dw == w && dh == h) return true;
        host_delay(5);
    }
    return false;
}

// A slot the size of the window is copied into it 1:1; a slot drawn at
// 640 x 480 and shown after the window became 320 x 240 is scaled to it
// with linear filtering (each window pixel the mean of a 2 x 2 block).
TEST_F(RenderThreadGl, ASlotOfTheOldSizeIsShownScaledAndAnEqualSizeOneToOne) {
    SlotDrawWatch watch;
    present_slot_set_draw_hook_for_tests(watch_slot_draw, &watch);
    present_thread_configure(true, 3);
    testing::internal::CaptureStdout();
    const int started = render_thread_start(1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 1);
    ASSERT_EQ(present_thread_active(), 1);
    render_sync_point("slot_test");

    // 1:1.
    draw_slot_picture(640, 480);
    present_thread_queue_frame();
    present_thread_wait_idle();
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        ASSERT_EQ(watch.drawn, 1);
        ASSERT_EQ(watch.w, 640);
        ASSERT_EQ(watch.h, 480);
        int wrong = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                for (int c = 0; c < 3; ++c)
                    if (watch.rgba[(static_cast<size_t>(y) * 640 + x) * 4 + c] != slot_texel(x, y, c)) ++wrong;
        EXPECT_EQ(wrong, 0);
    }

    // The window shrinks between the hand-off and the draw.
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        watch.open = false;
    }
    draw_slot_picture(640, 480);
    present_thread_queue_frame();
    const bool resized = resize_window(320, 240);
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        watch.open = true;
        watch.cv.notify_all();
    }
    present_thread_wait_idle();
    EXPECT_TRUE(resized);
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        ASSERT_EQ(watch.drawn, 2);
        ASSERT_EQ(watch.w, 320);
        ASSERT_EQ(watch.h, 240);
        int wrong = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double mean = (slot_texel(2 * x, 2 * y, c) + slot_texel(2 * x + 1, 2 * y, c) +
                                         slot_texel(2 * x, 2 * y + 1, c) + slot_texel(2 * x + 1, 2 * y + 1, c)) /
                                        4.0;
                    const int got = watch.rgba[(static_cast<size_t>(y) * 320 + x) * 4 + c];
                    if (got < mean - 1.0 || got > mean + 1.0) ++wrong;
                }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_TRUE(resize_window(640, 480));
    render_thread_frame_end();
    render_thread_stop();
    present_slot_set_draw_hook_for_tests(nullptr, nullptr);
}

}  // namespace
}  // namespace render_thread_gl_test
