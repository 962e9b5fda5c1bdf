// The emulation thread's cost per frame with the OpenGL backend direct and
// threaded, at internal scales 1 and 4: a synthetic frame of the kind the
// demo's scene sends (2000 textured triangles over a fill, 200 flat
// rectangles, one present into a 640 x 480 window), timed from the first
// call to the frame end, with glFinish only at the end of the run. Goal:
// threaded at most half of direct at scale 4.
#include "bench/bench.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWarmup = 10;
constexpr int kFrames = 120;

void one_frame(int i) {
    const RendererBackendOps& o = *render_current_backend();
    o.fill(0, 0, 320, 240, static_cast<u16>(0x2108 + i));
    for (int t = 0; t < 2000; ++t) {
        const int x = (t * 37 + i) % 280, y = (t * 53) % 200;
        o.draw_textured_triangle(x, y, 0, 0, x + 40, y, 63, 0, x, y + 40, 0, 63, 0, 480, 0x0005);
    }
    for (int r = 0; r < 200; ++r) o.draw_flat_rect((r * 13) % 300, (r * 7) % 220, 16, 16, static_cast<u16>(r));
    present_oversize(0, 0, 320, 240, 0, 0);
}

double ms_per_frame(HostWindow* window, int scale, bool threaded) {
    std::vector<u16> vram(1024 * 512, 0x2108);
    gl_direct_ops()->set_scale(scale);
    if (!gl_renderer_init(window)) return -1.0;
    render_select_backend(RENDERER_OPENGL);
    gl_direct_ops()->init(vram.data());
    if (threaded && !render_thread_start(2)) {
        gl_renderer_shutdown();
        return -1.0;
    }
    for (int i = 0; i < kWarmup; ++i) {
        one_frame(i);
        render_thread_frame_end();
    }
    const double start = bench::now_seconds();
    for (int i = 0; i < kFrames; ++i) {
        one_frame(i);
        render_thread_frame_end();
    }
    const double ms = (bench::now_seconds() - start) * 1000.0 / kFrames;
    render_thread_stop();
    gl.Finish();
    gl_renderer_shutdown();
    render_select_backend(RENDERER_SOFTWARE);
    gl_direct_ops()->init(nullptr);
    return ms;
}

}  // namespace

BENCHMARK_FN("gl/threaded") {
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("gl/threaded: no display (run under xvfb-run -a)\n");
        return;
    }
    HostWindow* window = host_create_window("bench gl threaded", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) {
        std::printf("gl/threaded: no window (%s)\n", host_get_error());
        host_video_quit();
        return;
    }
    set_swap_interval(0);
    for (int scale : {1, 4}) {
        const double direct = ms_per_frame(window, scale, false);
        const double threaded = ms_per_frame(window, scale, true);
        std::printf("gl/threaded: scale %d: direct %.3f ms/frame, threaded %.3f ms/frame on the emulation thread "
                    "(%.2f of direct)\n",
                    scale, direct, threaded, direct > 0 ? threaded / direct : 0.0);
    }
    host_destroy_window(window);
    host_video_quit();
}
