// The idle-loop skip as the safe point runs it: the cost of its common path
// (a safe point with nothing pending, the loop tracker comparing pc and the
// memory counters), and how much guest time a spinning loop covers per host
// second once the skip takes it.
#include "bench/bench.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"

namespace {

struct SpinMachine {
    CpuContext ctx;
    SpinMachine() {
        clock_reset_all();
        mem_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
        irq_reset();
        timer_reset();
        dma_reset();
        vblank_power_on();
        clock_idle_skip_reset();
        clock_set_idle_skip(1);
        ctx.cop0[CPU_COP0_SR] = 0x401;
    }
    ~SpinMachine() {
        clock_idle_skip_reset();
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
    }
};

}  // namespace

BENCHMARK_FN("idle_skip/safe_point") {
    SpinMachine m;
    constexpr u32 kCalls = 20'000'000;
    // Loop heads that change every visit: the tracker starts over each time.
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < kCalls; ++i) {
        clock_add_batched(8);
        cpu_safe_point_at(&m.ctx, 0x80010000u + (i & 0xFC));
    }
    const double t = bench::now_seconds() - t0;
    bench::report("safe point, tracker restarting", t / kCalls * 1e9, "ns/call");

    // One loop head, 12 cycles an iteration, no interrupt enabled: the skip
    // still stops at each VBlank, the horizon it always counts.
    irq_set_mask(0);
    const u64 cycles0 = guest_clock.cycles;
    const double t1 = bench::now_seconds();
    for (u32 i = 0; i < kCalls / 10; ++i) {
        clock_add_batched(12);
        cpu_safe_point_at(&m.ctx, 0x80010000u);
    }
    const double ts = bench::now_seconds() - t1;
    bench::report("spin, skipped", ts / (kCalls / 10) * 1e9, "ns/visit");
    bench::report("guest time covered", static_cast<double>(guest_clock.cycles - cycles0) / 33'868'800.0 / ts,
                  "guest s per host s");
    bench::report("skips", static_cast<double>(guest_clock.skip_count), "count");
}
