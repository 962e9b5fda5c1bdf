// The picture diagnostics' costs: a presented picture into the present image
// ring (a 640 x 480 and a 1280 x 960 source), the display ring's per-frame
// VRAM copy, and a native screenshot through the debug command.
#include "bench/bench.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/present_image_ring.h"
#include "gpu/gpu.h"
#include "kelvane/abi.h"
#include "shell/frame/frame.h"

#include <cstdio>
#include <vector>

namespace {

// Mean milliseconds per call over n calls, with no warm-up, so the first call's one-off costs are
// in the figure. fn receives the call's index; n divides the total and must not be zero.
template <typename Fn>
double ms_per_call(u64 n, Fn&& fn) {
    const double t0 = bench::now_seconds();
    for (u64 i = 0; i < n; ++i) fn(i);
    return (bench::now_seconds() - t0) * 1e3 / static_cast<double>(n);
}

}  // namespace

BENCHMARK_FN("picture/present_ring_and_shots") {
    for (const int scale : {1, 2}) {
        const int w = 640 * scale, h = 480 * scale;
        // Four bytes a pixel: 1,228,800 bytes at scale 1, four times that at scale 2.
        std::vector<u8> px(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>(i * 7);
        const double ms = ms_per_call(400, [&](u64 i) {
            present_image_ring_put_scaled(static_cast<int>(i), px.data(), w, h, w);
        });
        bench::report(scale == 1 ? "present image ring, 640 x 480 source" : "present image ring, 1280 x 960 source", ms,
                      "ms");
    }
    present_image_ring_reset();

    // Display on, then 320 x 240, the size the screenshot's label gives.
    gpu_write_gp1(0x03000000);
    gpu_write_gp1(0x08000001);
    // The loop below advances this global by 2000, one per step so that each has its own frame
    // number; it is put back afterwards.
    const u64 saved = frame_counter;
    dbg_frame_history_allocate();
    CpuContext ctx{};
    dbg_attach_cpu_context(&ctx);
    bench::report("display ring copy (frame step with history)", ms_per_call(2000, [](u64) {
                      dbg_frame_step();
                      ++frame_counter;
                  }), "ms");
    // ctx is a local, so it is detached before the function returns.
    dbg_attach_cpu_context(nullptr);
    frame_counter = saved;
    // All 200 calls name the same relative path, leaving one file to remove.
    bench::report("screenshot_file 320 x 240", ms_per_call(200, [](u64) {
                      dbg_dispatch_line("{\"cmd\":\"screenshot_file\",\"path\":\"bench_picture_shot.png\"}");
                  }), "ms");
    std::remove("bench_picture_shot.png");
}
