// Throughput of the GTE's perspective transform: RTPT commands per second.
#include "bench/bench.h"

#include "core/gte/gte.h"

#include <cstring>

namespace {

// A rotated model with translation, projection and depth cue, and three
// vertices that change every command so nothing stays constant.
void setup(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    const u32 ctrl[][2] = {
        {0, 0x02000E00u}, {1, 0xFE000000u}, {2, 0x00000E00u}, {3, 0x02000000u},
        {4, 0x00000E00u}, {5, 10}, {6, 0xFFFFFFECu}, {7, 3000},
        {24, 160u << 16}, {25, 120u << 16}, {26, 300}, {27, 0xFFFFFEAEu}, {28, 0x01400000u},
    };
    for (const auto& c : ctrl) gte_write_ctrl(ctx, c[0], c[1]);
}

// Vertex words written straight into the registers (already canonical), so
// the figure is the command alone.
void vertices(CpuContext* ctx, u32 i) {
    const u32 x = (i * 37u) & 0x3FFu, y = (i * 91u) & 0x3FFu, z = 0x100u + ((i * 13u) & 0x3FFu);
    u32* d = ctx->gte_data;
    d[0] = x | (y << 16);
    d[1] = z;
    d[2] = y | (z << 16);
    d[3] = x + 0x80u;
    d[4] = z | (x << 16);
    d[5] = y + 0x80u;
}

}  // namespace

BENCHMARK_FN("gte/rtpt") {
    CpuContext ctx;
    setup(&ctx);
    constexpr u32 kRtpt = 0x0280030;  // sf, RTPT
    u64 n = 0;
    const double start = bench::now_seconds();
    double elapsed = 0;
    do {
        for (u32 i = 0; i < 4096; ++i) {
            vertices(&ctx, static_cast<u32>(n) + i);
            gte_execute_plain(&ctx, kRtpt);
        }
        n += 4096;
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.5);
    bench::keep(ctx);
    bench::report("RTPT commands per second", static_cast<double>(n) / elapsed, "1/s");
}
