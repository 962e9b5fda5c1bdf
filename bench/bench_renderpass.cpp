// Render passes: the checkpoint and restore that bracket every pass, and the
// store filter every guest store of a pass goes through.
#include "bench/bench.h"

#include "core/cpu/context.h"
#include "core/memory/bus.h"
#include "framegen/render_pass.h"
#include "framegen/render_pass_engine.h"

#include <cstring>
#include <vector>

BENCHMARK_FN("renderpass/checkpoint_restore") {
    mem_clear_8mb_mode();
    mem_apply_ram_size();
    CpuContext ctx;
    cpu_context_init(&ctx);
    render_pass_checkpoint(&ctx);  // the buffers grow once
    render_pass_restore(&ctx);
    constexpr int kRounds = 400;
    const double start = bench::now_seconds();
    for (int i = 0; i < kRounds; ++i) {
        mem_ram_base()[i] = static_cast<u8>(i);
        render_pass_checkpoint(&ctx);
        ctx.gpr[2] = static_cast<u32>(i);
        render_pass_restore(&ctx);
    }
    const double ms = (bench::now_seconds() - start) * 1000.0 / kRounds;
    bench::keep(ctx);
    bench::report("checkpoint and restore, 2 MB RAM, no verification (goal <= 1)", ms, "ms");
}

namespace {

u64 bench_io_stores = 0;
void count_io(u32, u32, u32) { ++bench_io_stores; }

}  // namespace

BENCHMARK_FN("renderpass/store_filter") {
    std::vector<u8> ram(0x200000), scratch(1024);
    const RenderPassStoreView view{ram.data(), 0x200000, scratch.data(), 1024, 0, count_io};
    // A pass's stores: mostly RAM words and halfwords, some scratchpad, a few
    // GP0 words and refused device stores.
    constexpr u32 kPattern = 16;
    u32 addresses[kPattern], widths[kPattern];
    for (u32 i = 0; i < kPattern; ++i) {
        addresses[i] = 0x80010000u + i * 0x1234u;
        widths[i] = (i & 1) ? 2 : 4;
    }
    addresses[3] = 0x1F800010u;
    addresses[7] = 0x1F801810u, widths[7] = 4;
    addresses[11] = 0x1F801C00u;
    addresses[15] = 0x1F801104u;
    s64 verdicts = 0;
    const double ns = bench::ns_per_call(50000000, [&](u64 i) {
        const u32 k = static_cast<u32>(i) & (kPattern - 1);
        verdicts += render_pass_filter_store(&view, addresses[k] + ((static_cast<u32>(i) >> 4) & 0xFC),
                                             static_cast<u32>(i), widths[k]);
    });
    bench::keep(verdicts);
    bench::report("per store (goal <= 10)", ns, "ns");
}
