// Dynamic resolution's level switch: milliseconds for the switches 4 -> 2,
// 2 -> 4 and 4 -> 1 of the VRAM target, split as the switch measures them
// (drain, native copy with the full-detail rectangles and the reseed,
// rectangles back, native-wide surfaces), with PSX_DYNRES_TIMING's glFinish
// after each phase so the driver's work counts. The goal is a step down
// within one 59.94 Hz frame (16.7 ms). A 320 x 240 display and a drawing area
// beside it give the two rectangles.
#include "bench/bench.h"

#include "gl/dynres.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRounds = 5;

void report_switch(int from, int to, const DynresStats& sum) {
    char what[96];
    const struct {
        const char* part;
        double ms;
    } parts[] = {{"total", sum.total_ms},      {"drain", sum.drain_ms},  {"native copy, rectangles, reseed", sum.copy_ms},
                 {"rectangles back", sum.rects_back_ms}, {"wide surfaces", sum.wide_ms}};
    for (const auto& p : parts) {
        std::snprintf(what, sizeof what, "switch %dx -> %dx, %s", from, to, p.part);
        bench::report(what, p.ms / kRounds, "ms");
    }
}

}  // namespace

BENCHMARK_FN("gl/dynres") {
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("gl/dynres: no display (run under xvfb-run -a)\n");
        return;
    }
    HostWindow* window = host_create_window("bench gl dynres", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) {
        std::printf("gl/dynres: no window (%s)\n", host_get_error());
        host_video_quit();
        return;
    }
    ::setenv("PSX_DYNRES_TIMING", "1", 1);
    std::vector<u16> vram(1024 * 512, 0x2108);
    gl_direct_ops()->set_scale(4);
    set_dynamic_resolution(1);
    if (gl_renderer_init(window) && dynres_max_level() == 4) {
        gl_direct_ops()->init(vram.data());
        gpu_reset(1);
        gpu_write_gp1(0x03000000u);  // display on: 320 x 240 at (0, 0)
        gpu_write_gp1(0x08000001u);
        gl_direct_ops()->set_draw_area(512, 0, 831, 239);
        const int steps[][2] = {{4, 2}, {2, 4}, {4, 1}};
        for (const auto& step : steps) {
            DynresStats sum;
            for (int round = 0; round < kRounds; ++round) {
                dynres_set_level(step[0]);
                gl_direct_ops()->draw_flat_triangle(0, 0, 300, 17, 40, 200, 0x1234);
                dynres_set_level(step[1]);
                DynresStats st;
                dynres_stats(&st);
                sum.total_ms += st.total_ms, sum.drain_ms += st.drain_ms, sum.copy_ms += st.copy_ms;
                sum.rects_back_ms += st.rects_back_ms, sum.wide_ms += st.wide_ms;
            }
            report_switch(step[0], step[1], sum);
        }
        gl_direct_ops()->init(nullptr);
    }
    set_dynamic_resolution(0);
    gl_renderer_shutdown();
    gl_direct_ops()->set_scale(1);
    gpu_reset(1);
    host_destroy_window(window);
    host_video_quit();
}
