// Dynamic resolution's level switch: milliseconds for the switches 4 -> 2,
// 2 -> 4 and 4 -> 1 of the VRAM target, split as the switch measures them
// (drain, native copy with the full-detail rectangles and the reseed,
// rectangles back, native-wide surfaces), with PSX_DYNRES_TIMING's glFinish
// after each phase so the driver's work counts, averaged after a first round
// of each switch (its total printed alone). The goal is a step down within
// one 59.94 Hz frame (16.7 ms). A 320 x 240 display and a drawing area
// beside it give the two rectangles, and a native-wide surface on the
// display's key gives the wide phase its work. Then the frame time of the
// widescreen layer's 16:9 scene drawn into a native-wide surface and
// presented from it, against the same scene at 4:3, both at 2x.
#include "bench/bench.h"

#include "core/memory/bus.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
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

u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }
void gp0(std::initializer_list<u32> words) {
    for (u32 w : words) gpu_write_gp0(w);
}

// The GPU on the GL backend with a 320 x 240 display at (0, 0); 16:9 makes
// the display native-wide.
void start_scene_gpu(bool wide) {
    render_use_backend(gl_direct_ops());
    gpu_ws_census_enable(false);
    gpu_module_reset();
    gpu_ws_module_reset();
    mem_reset();
    gpu_write_gp1(0x03000000);
    gpu_write_gp1(0x08000001);
    gpu_write_gp1(0x05000000);
    gpu_ws_set_full_2d(true);
    gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000});
    gpu_ws_set_nw_hud_corners(true);
    if (wide) gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
}

// A frame of the widescreen layer's scene: a 4:3 world, part of it past the
// display's edges, many overlapping triangles, and a HUD.
void scene_frame(int frame) {
    gp0({0x60401810, xy(0, 0), xy(320, 240)});
    gp0({0x38206020, xy(-60, 140), 0x00104010, xy(380, 140), 0x00408040, xy(-60, 240), 0x00206020, xy(380, 240)});
    for (int i = 0; i < 200; ++i) {
        const int x = (i * 37 + frame * 3) % 360 - 20, y = (i * 53) % 200;
        gp0({0x3000C0FFu ^ static_cast<u32>(i * 0x010203), xy(x, y), 0x000060C0, xy(x - 30, y + 40), 0x00004080,
             xy(x + 30, y + 40)});
    }
    gp0({0x600000E0, xy(8, 8), xy(40, 12)});
    gp0({0x7800E0E0, xy(296, 8)});
}

// Milliseconds a frame: drawn, presented, finished.
double frame_ms(bool wide) {
    start_scene_gpu(wide);
    constexpr int kFrames = 30;
    double t0 = 0;
    for (int frame = -3; frame < kFrames; ++frame) {
        if (frame == 0) t0 = bench::now_seconds();
        scene_frame(frame);
        if (wide)
            present_oversize_wide(0, 0, 240, 0);
        else
            present_oversize(0, 0, 320, 240, 0, 0);
        gl.Finish();
    }
    const double ms = (bench::now_seconds() - t0) * 1000.0 / kFrames;
    render_select_backend(RENDERER_SOFTWARE);
    gpu_ws_module_reset();
    return ms;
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
        gl_direct_ops()->set_wide_surface(427, 53);
        gl_direct_ops()->begin_wide_buffer(0);
        gl_direct_ops()->wide_fill_rows(0, 0, 240, 0x2108);
        const int steps[][2] = {{4, 2}, {2, 4}, {4, 1}};
        for (const auto& step : steps) {
            // A first round apart: the driver builds its code for the
            // switch's draws once (it is a one-off in a running game too).
            dynres_set_level(step[0]);
            dynres_set_level(step[1]);
            DynresStats first;
            dynres_stats(&first);
            char what[64];
            std::snprintf(what, sizeof what, "switch %dx -> %dx, first round total", step[0], step[1]);
            bench::report(what, first.total_ms, "ms");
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
        gl_direct_ops()->set_wide_surface(0, 0);
        gl_direct_ops()->init(nullptr);
    }
    set_dynamic_resolution(0);
    gl_renderer_shutdown();

    // The native-wide scene against the 4:3 scene at 2x.
    gl_direct_ops()->set_scale(2);
    if (gl_renderer_init(window)) {
        gl_direct_ops()->init(vram.data());
        const double four_three = frame_ms(false);
        const double wide = frame_ms(true);
        bench::report("4:3 scene at 2x, frame", four_three, "ms");
        bench::report("native-wide 16:9 scene at 2x, frame", wide, "ms");
        bench::report("native-wide against 4:3", four_three > 0 ? wide / four_three : 0, "x");
        gl_direct_ops()->init(nullptr);
    }
    gl_renderer_shutdown();
    gl_direct_ops()->set_scale(1);
    gpu_reset(1);
    host_destroy_window(window);
    host_video_quit();
}
