// Render passes on the GL renderer: a pass's begin and end (backups of a
// 320 x 240 rectangle and their restore, glFinish after each so the driver's
// work counts) at scales 1 and 4, goal 2 ms at scale 1; and the write
// journal's answer to a write inside the pass rectangle, goal 20 ns.
#include "bench/bench.h"

#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present/present_blend.h"
#include "gl/pass/render_pass_gl.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRounds = 50;

HostWindow* bench_window(const char* name) {
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("%s: no display (run under xvfb-run -a)\n", name);
        return nullptr;
    }
    HostWindow* window = host_create_window(name, 320, 240, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) std::printf("%s: no window (%s)\n", name, host_get_error());
    return window;
}

// The renderer at `scale` over a grey VRAM, blending set up as a pass needs
// (one capture of 320 x 240), and a generation opened for the 320 x 240
// rectangle at (0, 0) that the timed passes fill without storing images.
bool start(HostWindow* window, int scale, std::vector<u16>& vram) {
    gl_direct_ops()->set_scale(scale);
    if (!gl_renderer_init(window)) return false;
    gl_direct_ops()->init(vram.data());
    gl_blend.on = 1;
    gl_blend.flip_source = 1;
    gl_blend.guest_hz = 60.0;
    gl_blend_history.count = 1;
    gl_blend_history.source_w = 320 * gl_r.target_scale;
    gl_blend_history.source_h = 240 * gl_r.target_scale;
    if (!pass_begin(0, 0, 320, 240, 1, 1, 0)) return false;
    pass_end(0, 1);
    return true;
}

const char* begin_reason() {
    PassBeginDiag d{};
    pass_begin_diag(&d);
    return d.reason ? d.reason : "none";
}

void stop() {
    pass_gl_reset();
    present_blend_settings_reset();
    gl_direct_ops()->init(nullptr);
    gl_renderer_shutdown();
    gl_direct_ops()->set_scale(1);
}

}  // namespace

BENCHMARK_FN("renderpass/begin_end") {
    HostWindow* window = bench_window("renderpass/begin_end");
    if (!window) return;
    std::vector<u16> vram(1024 * 512, 0x2108);
    for (int scale : {1, 4}) {
        if (!start(window, scale, vram)) {
            std::printf("renderpass/begin_end: no pass at scale %d (%s)\n", scale, begin_reason());
            stop();
            continue;
        }
        gl.Finish();
        double begin_s = 0.0, end_s = 0.0;
        int opened = 0;
        for (int i = 0; i < kRounds; ++i) {
            const double t0 = bench::now_seconds();
            opened += pass_begin(0, 0, 320, 240, 0, 0, 0);
            gl.Finish();
            const double t1 = bench::now_seconds();
            gl_direct_ops()->fill(16, 16, 64, 64, 0x7C00);
            gl.Finish();
            const double t2 = bench::now_seconds();
            pass_end(0, 1);
            gl.Finish();
            begin_s += t1 - t0;
            end_s += bench::now_seconds() - t2;
        }
        if (opened != kRounds) std::printf("renderpass/begin_end: %d of %d passes opened (%s)\n", opened, kRounds,
                                           begin_reason());
        char what[80];
        std::snprintf(what, sizeof what, "scale %d, 320 x 240, begin (backups)", scale);
        bench::report(what, begin_s * 1e3 / kRounds, "ms");
        std::snprintf(what, sizeof what, "scale %d, 320 x 240, end (restore)", scale);
        bench::report(what, end_s * 1e3 / kRounds, "ms");
        std::snprintf(what, sizeof what, "scale %d, 320 x 240, begin + end%s", scale, scale == 1 ? " (goal <= 2 ms)" : "");
        bench::report(what, (begin_s + end_s) * 1e3 / kRounds, "ms");
        stop();
    }
    host_destroy_window(window);
    host_video_quit();
}

BENCHMARK_FN("renderpass/journal_inside") {
    HostWindow* window = bench_window("renderpass/journal_inside");
    if (!window) return;
    std::vector<u16> vram(1024 * 512, 0x2108);
    if (start(window, 1, vram) && pass_begin(0, 0, 320, 240, 0, 0, 0)) {
        int refused = 0;
        const double ns = bench::ns_per_call(20'000'000, [&](std::uint64_t i) {
            refused += pass_journal_write("poke", static_cast<int>(i & 255), static_cast<int>(i >> 8 & 127), 1, 1);
        });
        bench::keep(refused);
        bench::report("a write inside the pass rectangle (goal <= 20 ns)", ns, "ns");
        pass_end(0, 1);
    } else {
        std::printf("renderpass/journal_inside: no pass could begin (%s)\n", begin_reason());
    }
    stop();
    host_destroy_window(window);
    host_video_quit();
}
