// Throughput of the GTE's perspective transform: RTPT commands per second,
// and what the interpolation hook costs while it is installed with no session.
#include "bench/bench.h"

#include "core/gte/gte.h"
#include "framegen/gte_interp.h"

#include <algorithm>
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

constexpr u32 kRtpt = 0x0280030;  // sf, RTPT

// RTPT commands per second over at least `seconds`.
double rtpt_rate(CpuContext* ctx, double seconds) {
    u64 n = 0;
    const double start = bench::now_seconds();
    double elapsed = 0;
    do {
        for (u32 i = 0; i < 4096; ++i) {
            vertices(ctx, static_cast<u32>(n) + i);
            gte_execute_plain(ctx, kRtpt);
        }
        n += 4096;
        elapsed = bench::now_seconds() - start;
    } while (elapsed < seconds);
    bench::keep(*ctx);
    return static_cast<double>(n) / elapsed;
}

}  // namespace

BENCHMARK_FN("gte/rtpt") {
    CpuContext ctx;
    setup(&ctx);
    bench::report("RTPT commands per second", rtpt_rate(&ctx, 0.5), "1/s");
}

// The interpolation hook installed while no session is active (goal: at most
// 2 ns more per RTPT than no hook). Short rounds alternate, and each side
// keeps its fastest round, so load on the machine hits both alike.
BENCHMARK_FN("gte/rtpt_hook_idle") {
    CpuContext ctx;
    setup(&ctx);
    gte_interp_reset_all();
    double plain = 1e9, hooked = 1e9;
    for (int round = 0; round < 24; ++round) {
        gte_set_pre_command_hook(nullptr);
        plain = std::min(plain, 1e9 / rtpt_rate(&ctx, 0.04));
        gte_set_pre_command_hook(gte_interp_rtp_hook);
        hooked = std::min(hooked, 1e9 / rtpt_rate(&ctx, 0.04));
    }
    gte_set_pre_command_hook(nullptr);
    bench::report("ns per RTPT without hook", plain, "ns");
    bench::report("ns per RTPT with idle hook", hooked, "ns");
    bench::report("extra ns per RTPT", hooked - plain, "ns");
}
