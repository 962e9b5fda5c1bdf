// Guest memory traffic through the context's callbacks, and the clock's sync.
#include "bench/bench.h"
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/memory/bus.h"
#include "core/memory/timing.h"
#include "kelvane/abi.h"

namespace {

// Iterations per timed loop. The largest offset, about 80 million bytes, still fits in 32 bits.
constexpr u32 kOps = 20'000'000;

// Puts clock, memory and CPU context in a fresh state for one benchmark. The bus is given a
// pointer into this object's own ctx, so a Machine must stay where it was built.
struct Machine {
    CpuContext ctx;
    Machine() {
        clock_reset_all();
        mem_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
    }
    // The context dies with this object, so the bus must not keep pointing at its SR.
    ~Machine() { mem_set_sr_pointer(nullptr); }
};

// Runs n loads (or stores) at addresses base + (i * 4 & span) and reports
// millions per second.
void loads(const char* what, CpuContext& ctx, u32 base, u32 span) {
    const double t0 = bench::now_seconds();
    u32 sum = 0;
    // The span mask wraps the offset: with 0xFFFC, i = 16384 gives 65536 & 0xFFFC = 0, so the loop
    // cycles through 64 KiB. A span of 0 hits one address every time.
    for (u32 i = 0; i < kOps; ++i) sum += ctx.mem.read32(base + ((i * 4) & span));
    const double t = bench::now_seconds() - t0;
    bench::keep(sum);
    bench::report(what, kOps / t / 1e6, "M/s");
}

void stores(const char* what, CpuContext& ctx, u32 base, u32 span) {
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < kOps; ++i) ctx.mem.write32(base + ((i * 4) & span), i);
    const double t = bench::now_seconds() - t0;
    bench::report(what, kOps / t / 1e6, "M/s");
}

}  // namespace

BENCHMARK_FN("core/memory_callbacks") {
    Machine m;
    loads("ram word loads", m.ctx, 0x80010000u, 0xFFFC);
    stores("ram word stores", m.ctx, 0x80010000u, 0xFFFC);
    loads("scratchpad word loads", m.ctx, 0x1F800000u, 0x3FC);
    stores("scratchpad word stores", m.ctx, 0x1F800000u, 0x3FC);
    loads("I_STAT loads", m.ctx, 0x1F801070u, 0);
    stores("memory control register stores", m.ctx, 0x1F801000u, 0);

    const double t0 = bench::now_seconds();
    u32 sum = 0;
    // Same addresses as the RAM word loads above, but calling the timed load directly instead of
    // the context's callback, so the two figures can be compared.
    for (u32 i = 0; i < kOps; ++i) sum += mem_load32_timed(&m.ctx, 0x80010000u + ((i * 4) & 0xFFFC), 8, 0);
    bench::keep(sum);
    bench::report("timed ram loads", kOps / (bench::now_seconds() - t0) / 1e6, "M/s");
}

BENCHMARK_FN("core/clock_sync") {
    Machine m;
    double t0 = bench::now_seconds();
    // Nothing is charged between calls, so this is the cost of a sync with no new cycles to
    // account for.
    for (u32 i = 0; i < kOps; ++i) clock_sync();
    bench::report("clock_sync with devices current", (bench::now_seconds() - t0) / kOps * 1e9, "ns");

    t0 = bench::now_seconds();
    for (u32 i = 0; i < kOps; ++i) {
        guest_clock.pending += 8;  // a batch charged inside compiled code
        clock_sync();
    }
    bench::report("clock_sync after an 8-cycle batch", (bench::now_seconds() - t0) / kOps * 1e9, "ns");

    // A non-zero depth marks execution as inside compiled code. guest_clock is global and outlives
    // m, so the depth must be put back to 0 at the end.
    guest_clock.call_depth = 1;
    t0 = bench::now_seconds();
    for (u32 i = 0; i < kOps; ++i) cpu_add_cycles(1);
    // Inside the timed span on purpose: the single commit is shared out over all 20 million calls.
    clock_commit_pending();
    bench::report("cpu_add_cycles inside compiled code", (bench::now_seconds() - t0) / kOps * 1e9, "ns");
    guest_clock.call_depth = 0;
}
