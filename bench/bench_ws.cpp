// Widescreen layer: the interpreter's site search over full lists and the
// per-primitive native-wide path of GP0 execution.
#include "bench.h"

#include "core/memory/bus.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "shell/frame/frame.h"

#include <vector>

BENCHMARK_FN("ws/site_search") {
    gpu_ws_module_reset();
    std::vector<s32> sites;
    // The sites run from 0x80010000 to 0x80010FF0, one in every four instruction words.
    for (int i = 0; i < 256; ++i) sites.push_back(static_cast<s32>(0x80010000u + 16u * i));
    gpu_ws_set_bias_slti_range_sites(sites.data(), 256, sites.data(), 256, sites.data(), 256);
    const int n = 4000000;
    int hits = 0;
    const double t0 = bench::now_seconds();
    // The probes step through 4096 words, up to 0x80013FFC, while the sites lie in the first 1024.
    // So 256 of 4096 lookups hit, 1 in 16, and the figure is mostly that of misses.
    for (int i = 0; i < n; ++i) hits += gpu_ws_is_slti_site(0x80010000u + 4u * static_cast<u32>(i & 4095));
    const double dt = bench::now_seconds() - t0;
    // Using the sum keeps the compiler from dropping the loop.
    bench::keep(hits);
    bench::report("slti site lookups (256 sites)", n / dt / 1e6, "M/s");
    gpu_ws_module_reset();
}

BENCHMARK_FN("ws/native_wide_sprites") {
    // With the null backend the figure leaves out rasterizing; the software renderer is selected
    // again at the end.
    render_use_backend(render_null_backend_ops());
    gpu_module_reset();
    gpu_ws_module_reset();
    frame_counter = 0;
    gpu_write_gp1(0x03000000);
    gpu_write_gp1(0x08000001);
    gpu_write_gp0(0xE3000000);
    gpu_write_gp0(0xE4000000 | 319 | 239 << 10);
    gpu_ws_set_full_2d(true);
    gpu_ws_set_nw_hud_corners(true);
    gpu_ws_set_display_aspect(16, 9, 0, 0, 2);
    const int n = 1000000;
    const double t0 = bench::now_seconds();
    for (int i = 0; i < n; ++i) {
        gpu_write_gp0(0x70FFFFFF);
        // Second word of the sprite: y 100 in the high half, x from 0 to 311 in the low half, so
        // the 8-pixel sprite ends at 319 at most, inside the drawing area.
        gpu_write_gp0(static_cast<u32>((i * 7) % 312) | 100u << 16);
    }
    const double dt = bench::now_seconds() - t0;
    bench::report("8x8 sprites through GP0 with the HUD corner rule", n / dt / 1e6, "M/s");
    gpu_ws_module_reset();
    gpu_module_reset();
    render_select_backend(RENDERER_SOFTWARE);
}
