// The effects on the shown picture in a 640 x 480 window of a 320 x 240
// display (Mesa's software GL under xvfb-run -a):
// - gl/postfx: milliseconds per frame of each post-processing slot alone
//   (bloom over a marked half of the picture, FXAA, FXAA HQ), the chain
//   drawn and glFinish'ed;
// - gl/blend: presents per second the blending loop holds against a 144 Hz
//   schedule with a 59.94 Hz guest, on the real clock after half a second of
//   the same frames, with the deadlines it missed by more than a host period.
#include "bench/bench.h"

#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_stage.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kW = 640, kH = 480;

HostWindow* open_window(const char* name) {
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("%s: no display (run under xvfb-run -a)\n", name);
        return nullptr;
    }
    HostWindow* window = host_create_window(name, kW, kH, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) {
        std::printf("%s: no window (%s)\n", name, host_get_error());
        host_video_quit();
    }
    return window;
}

void close_window(HostWindow* window) {
    gl_renderer_shutdown();
    gl_direct_ops()->init(nullptr);
    host_destroy_window(window);
    host_video_quit();
}

// A picture with edges and bright areas, the left half marked as glowing.
void paint(std::vector<u16>& vram) {
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            vram[static_cast<size_t>(y) * 1024 + x] = static_cast<u16>((x + y) % 40 < 20 ? 0x6B5A : (x * 7 + y) & 0x7FFF);
    gl_mark_dirty_rect(0, 0, 319, 239);
}

void mark_left_half() {
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, 160 * gl_r.target_scale, 240 * gl_r.target_scale);
    gl.StencilMask(2);
    gl.ClearStencil(2);
    gl.Clear(GL_STENCIL_BUFFER_BIT);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

BENCHMARK_FN("gl/postfx") {
    HostWindow* window = open_window("gl/postfx");
    if (!window) return;
    std::vector<u16> vram(1024 * 512, 0);
    gl_direct_ops()->init(vram.data());
    if (!gl_renderer_init(window)) return close_window(window);
    set_swap_interval(0);
    paint(vram);
    present_oversize(0, 0, 320, 240, 0, 0);
    mark_left_half();
    struct Slot {
        const char* what;
        float bloom;
        int aa;
    } slots[] = {{"bloom, per frame", 1.0f, 0}, {"FXAA, per frame", 0.0f, 1}, {"FXAA HQ, per frame", 0.0f, 2}};
    for (const Slot& s : slots) {
        set_bloom(s.bloom);
        post_aa(s.aa);
        // The mask source as a present records it, before each run.
        auto one = [] {
            postfx_mask_source(gl_r.target_fb, gl_r.target_tex, 1024.0f, 512.0f, 0, 0, 320, 240);
            postfx_run(1, 1, 0, 0, kW, kH);
            gl.Finish();
        };
        for (int i = 0; i < 3; ++i) one();
        constexpr int kFrames = 20;
        const double start = bench::now_seconds();
        for (int i = 0; i < kFrames; ++i) one();
        bench::report(s.what, (bench::now_seconds() - start) * 1000.0 / kFrames, "ms");
    }
    set_bloom(0.0f);
    post_aa(0);
    postfx_reset();
    close_window(window);
}

BENCHMARK_FN("gl/blend") {
    HostWindow* window = open_window("gl/blend");
    if (!window) return;
    std::vector<u16> vram(1024 * 512, 0);
    gl_direct_ops()->init(vram.data());
    if (!gl_renderer_init(window)) return close_window(window);
    set_swap_interval(0);
    set_interpolation(1, 144.0, 0.0, 59.94, 0);
    auto frames = [](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            gl_vram_fill(0, 0, 320, 240, static_cast<u16>(i & 1 ? 0x7FFF : 0));
            present_oversize(0, 0, 320, 240, 0, 0);
        }
    };
    // Half a second first: the driver builds its programs at their first
    // draws, which no steady rate includes.
    constexpr int kWarm = 30;
    frames(0, kWarm);
    gl_blend_counters = BlendCounters{};
    constexpr int kFrames = 240;  // four seconds of guest frames
    const double start = bench::now_seconds();
    frames(kWarm, kFrames);
    const double seconds = bench::now_seconds() - start;
    bench::report("blended presents per second (144 Hz schedule, 59.94 Hz guest)",
                  static_cast<double>(gl_blend_counters.presents) / seconds, "/s");
    bench::report("missed deadlines", static_cast<double>(gl_blend_counters.missed), "presents");
    set_interpolation(0, 144.0, 0.0, 59.94, 0);
    present_blend_settings_reset();
    close_window(window);
}
