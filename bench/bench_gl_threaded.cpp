// The emulation thread's cost per frame with the OpenGL backend direct and
// threaded, at internal scales 1 and 4: a synthetic frame of the kind the
// demo's scene sends (2000 textured triangles over a fill, 200 flat
// rectangles, one present into a 640 x 480 window), timed from the first
// call to the frame end, with glFinish only at the end of the run. The frame
// gives the emulation thread nothing else to do, so threaded it soon runs
// the frames in flight ahead and then waits for the render thread at each
// frame end: its wall time per frame is the render thread's. Its own work
// is that time less the waits for the render thread (back-pressure, a full
// ring, context loans), the share a guest's emulation would get back. Goal:
// that share at most half of direct at scale 4.
#include "bench/bench.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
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

struct Figures {
    double ms = -1.0;           // wall time per frame on the emulation thread
    double waits_ms = 0.0;      // of which waiting for the render thread (back-pressure, a full ring)
    double acquires = 0.0;      // context loans per frame
    double render_busy_ms = 0.0;  // the render thread's work per frame
};

Figures measure(HostWindow* window, int scale, bool threaded) {
    Figures f;
    std::vector<u16> vram(1024 * 512, 0x2108);
    gl_direct_ops()->set_scale(scale);
    if (!gl_renderer_init(window)) return f;
    render_select_backend(RENDERER_OPENGL);
    gl_direct_ops()->init(vram.data());
    if (threaded && !render_thread_start(2)) {
        gl_renderer_shutdown();
        return f;
    }
    for (int i = 0; i < kWarmup; ++i) {
        one_frame(i);
        render_thread_frame_end();
    }
    RenderThreadStats before{};
    render_worker_stats(&before);
    const double start = bench::now_seconds();
    for (int i = 0; i < kFrames; ++i) {
        one_frame(i);
        render_thread_frame_end();
    }
    f.ms = (bench::now_seconds() - start) * 1000.0 / kFrames;
    RenderThreadStats after{};
    render_worker_stats(&after);
    if (threaded) {
        const double waits = static_cast<double>((after.backpressure_ns - before.backpressure_ns) +
                                                 (after.ring_full_ns - before.ring_full_ns) +
                                                 (after.acquire_ns - before.acquire_ns));
        f.waits_ms = waits / 1e6 / kFrames;
        f.acquires = static_cast<double>(after.acquires - before.acquires) / kFrames;
        f.render_busy_ms = static_cast<double>(after.render_busy_ns - before.render_busy_ns) / 1e6 / kFrames;
    }
    render_thread_stop();
    gl.Finish();
    gl_renderer_shutdown();
    render_select_backend(RENDERER_SOFTWARE);
    gl_direct_ops()->init(nullptr);
    return f;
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
        const Figures direct = measure(window, scale, false);
        const Figures threaded = measure(window, scale, true);
        const double own = threaded.ms - threaded.waits_ms;
        std::printf("gl/threaded: scale %d: direct %.3f ms/frame; threaded %.3f ms/frame of the emulation thread's "
                    "own work (%.3f of direct), %.3f ms/frame wall with %.3f ms waiting for the render thread "
                    "(render thread busy %.3f ms/frame; %.2f context loans a frame)\n",
                    scale, direct.ms, own, direct.ms > 0 ? own / direct.ms : 0.0, threaded.ms, threaded.waits_ms,
                    threaded.render_busy_ms, threaded.acquires);
    }
    host_destroy_window(window);
    host_video_quit();
}
