// The SDL present road's cost: milliseconds per present of a 320 x 240
// display through the CPU read-out, the texture upload, the placement and
// SDL's 2D renderer into a 640 x 480 window, at internal scales 1 to 4. On
// the display the bench runs on (SDL's dummy video driver without one).
#include "bench/bench.h"

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/present/present.h"
#include "shell/startup/resolution.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kWarmup = 5;
constexpr int kPresents = 100;

void release_window() {
    ShellHost& host = shell_host();
    if (host.texture) host_destroy_texture(host.texture);
    if (host.renderer2d) host_destroy_renderer(host.renderer2d);
    if (host.window) host_destroy_window(host.window);
    shell_host_reset_for_tests();
    present_reset_for_tests();
}

// One scale's figure; a negative value when no window could be made.
double ms_per_present(int scale) {
    release_window();
    shell_resolution().internal_scale = scale;
    render_select_backend(RENDERER_SOFTWARE);
    backend_set_scale(scale);
    gpu_reset(1);
    gpu_write_gp1(0x03000000u);  // display on
    gpu_write_gp1(0x08000001u);  // 320 x 240
    gpu_write_gp0(0x02408020u);  // a fill, so the picture is not black
    gpu_write_gp0(0x00000000u);
    gpu_write_gp0(0x01E00140u);
    shell_host().window = host_create_window("bench present", 640, 480, 0);
    if (!shell_host().window) return -1.0;
    for (int i = 0; i < kWarmup; ++i) present_frame();
    const double start = bench::now_seconds();
    for (int i = 0; i < kPresents; ++i) present_frame();
    return (bench::now_seconds() - start) * 1000.0 / kPresents;
}

}  // namespace

BENCHMARK_FN("present/sdl_road") {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!host_video_init()) {
        std::printf("present/sdl_road: no video (%s)\n", host_get_error());
        return;
    }
    for (int scale = 1; scale <= 4; ++scale) {
        const double ms = ms_per_present(scale);
        char what[64];
        std::snprintf(what, sizeof what, "SDL present road, internal scale %d, per present", scale);
        if (ms >= 0) bench::report(what, ms, "ms");
    }
    release_window();
    backend_set_scale(1);
    shell_resolution() = ShellResolution{};
    host_video_quit();
}
