// Precision-geometry vertex resolution: pgxp_resolve_vertex calls per second
// over packet words whose records the shadow holds, as the GPU makes them for
// every vertex of a primitive.
#include "bench/bench.h"

#include "core/pgxp/pgxp.h"

#include <vector>

BENCHMARK_FN("pgxp/resolve_vertex") {
    pgxp_module_reset();
    if (!pgxp_alloc_shadow(1)) {
        std::printf("pgxp/resolve_vertex: the shadow could not be allocated\n");
        return;
    }
    pgxp_set_tolerance(0.5f);
    constexpr u32 kWords = 4096;
    constexpr u32 kBase = 0x80100000u;
    std::vector<u32> words(kWords);
    for (u32 i = 0; i < kWords; ++i) {
        const u32 x = (i * 37u) % 640u, y = (i * 91u) % 480u;
        words[i] = (y << 16) | x;
        PgxpShadowRecord* r = pgxp_shadow_slot(kBase + 4 * i);
        // Every eighth word lost its record: those fall back to the integers.
        const u32 generation = (i & 7) == 7 ? 0 : pgxp_generation();
        *r = PgxpShadowRecord{static_cast<s32>((x << 16) + (i * 977u & 0x7FFFu)),
                              static_cast<s32>((y << 16) + (i * 613u & 0x7FFFu)),
                              static_cast<u16>(0x100 + (i & 0xFF)),
                              PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID,
                              words[i],
                              generation,
                              {}};
    }
    constexpr u32 kCalls = 20000000;
    s64 sum = 0;
    const double t0 = bench::now_seconds();
    for (u32 n = 0; n < kCalls; ++n) {
        const u32 i = n & (kWords - 1);
        const u32 w = words[i];
        s32 x, y;
        u16 z;
        sum += pgxp_resolve_vertex(kBase + 4 * i, w, static_cast<int>(w & 0x7FF), static_cast<int>(w >> 16), &x,
                                   &y, &z);
        sum += x ^ y ^ z;
    }
    const double t1 = bench::now_seconds();
    bench::report("pgxp_resolve_vertex calls per second", kCalls / (t1 - t0), "call/s");
    bench::keep(sum);
    pgxp_module_reset();
}
