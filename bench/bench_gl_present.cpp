// The GL present road's cost: milliseconds per present of a 320 x 240
// display from the VRAM target into a 1280 x 960 window at internal scales 1
// to 4 (the picture drawn, the finishing steps, the window captured into the
// present texture, the swap, then glFinish so the driver's work counts). A
// small fill before each present keeps it from being skipped as unchanged.
// Each scale with the present image ring on (its picture scaled and read back
// at every present) and off. Beside it, present/sdl_road gives the SDL road's
// figure.
#include "bench/bench.h"

#include "diag/rings/present_image_ring.h"

#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_stage.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWarmup = 5;
constexpr int kPresents = 60;

double ms_per_present(HostWindow* window, int scale) {
    std::vector<u16> vram(1024 * 512, 0x2108);
    gl_direct_ops()->init(vram.data());
    gl_direct_ops()->set_scale(scale);
    if (!gl_renderer_init(window)) return -1.0;
    auto one = [](int i) {
        gl_vram_fill((i * 16) & 255, 100, 16, 16, static_cast<u16>(i * 997));
        present_oversize(0, 0, 320, 240, 0, 0);
        gl.Finish();
    };
    for (int i = 0; i < kWarmup; ++i) one(i);
    const double start = bench::now_seconds();
    for (int i = 0; i < kPresents; ++i) one(i);
    const double ms = (bench::now_seconds() - start) * 1000.0 / kPresents;
    gl_renderer_shutdown();
    gl_direct_ops()->init(nullptr);
    return ms;
}

}  // namespace

BENCHMARK_FN("gl/present") {
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("gl/present: no display (run under xvfb-run -a)\n");
        return;
    }
    HostWindow* window = host_create_window("bench gl present", 1280, 960, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) {
        std::printf("gl/present: no window (%s)\n", host_get_error());
        host_video_quit();
        return;
    }
    set_swap_interval(0);
    for (int scale = 1; scale <= 4; ++scale)
        for (const bool ring : {true, false}) {
            // Read once by the ring; nothing else runs while it is set here.
            setenv("PSX_PRESENT_IMAGE_RING", ring ? "1" : "0", 1);
            present_image_ring_reset();
            const double ms = ms_per_present(window, scale);
            char what[96];
            std::snprintf(what, sizeof what, "GL present road, internal scale %d, image ring %s, per present", scale,
                          ring ? "on" : "off");
            if (ms >= 0) bench::report(what, ms, "ms");
        }
    unsetenv("PSX_PRESENT_IMAGE_RING");
    present_image_ring_reset();
    set_swap_interval(1);
    gl_direct_ops()->set_scale(1);
    host_destroy_window(window);
    host_video_quit();
}
