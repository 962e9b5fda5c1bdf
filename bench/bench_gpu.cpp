// GP0 words per second through the GPU ports and the renderer front into a
// backend that draws nothing.
#include "bench/bench.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"

#include <vector>

namespace {

// One frame's worth of a typical command mix: environment, shaded and
// textured polygons, sprites, a fill and a small upload.
std::vector<u32> command_mix() {
    std::vector<u32> w = {0xE1000205u, 0xE2000000u, 0xE3000000u, 0xE407FD3Fu, 0xE5000000u,
                          0xE6000000u, 0x02000000u, 0x00000000u, 0x00F00140u};
    for (int i = 0; i < 64; ++i) {
        const u32 x = static_cast<u32>(i * 4);
        // shaded triangle
        w.insert(w.end(), {0x300000FFu, x, 0x0000FF00u, x + 40, 0x00FF0000u, (40u << 16) | x});
        // textured shaded quad
        w.insert(w.end(), {0x3C808080u, x, 0x787F0000u, 0x00808080u, x + 32, 0x01050020u,
                           0x00808080u, (32u << 16) | x, 0x00002000u, 0x00808080u,
                           (32u << 16) | (x + 32), 0x00002020u});
        // textured quad sprite
        w.insert(w.end(), {0x2C808080u, x, 0x787F0000u, x + 16, 0x01050010u, (16u << 16) | x,
                           0x00001000u, (16u << 16) | (x + 16), 0x00001010u});
        // 16x16 sprite and a flat line
        w.insert(w.end(), {0x7C808080u, x, 0x787F0000u, 0x40FFFFFFu, x, (100u << 16) | x});
    }
    // 16 x 16 upload
    w.insert(w.end(), {0xA0000000u, 0x01000200u, 0x00100010u});
    for (int i = 0; i < 128; ++i) w.push_back(0x7FFF7FFFu);
    return w;
}

}  // namespace

BENCHMARK_FN("gpu/gp0_words_null_backend") {
    render_use_backend(render_null_backend_ops());
    gpu_module_reset();
    const std::vector<u32> mix = command_mix();
    // Warm up until the drawing-command census ring has been written once,
    // so the figure is the steady state rather than first-touch page faults.
    for (int r = 0; r < 8200; ++r)
        for (u32 w : mix) gpu_write_gp0(w);
    const int reps = 3000;
    const double t0 = bench::now_seconds();
    for (int r = 0; r < reps; ++r)
        for (u32 w : mix) gpu_write_gp0(w);
    const double dt = bench::now_seconds() - t0;
    const double words = static_cast<double>(mix.size()) * reps;
    bench::report("words per second", words / dt, "words/s");
    bench::report("ns per word", dt * 1e9 / words, "ns");
    bench::keep(gpu_read_status());
    render_select_backend(RENDERER_SOFTWARE);
}
