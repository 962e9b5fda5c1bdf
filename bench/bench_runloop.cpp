// The safe point's fast path (nothing pending) and the event scheduler's rate
// with every device idle.
#include "bench/bench.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "media/cdrom.h"
#include "kelvane/abi.h"

namespace {

struct IdleMachine {
    CpuContext ctx;
    IdleMachine() {
        clock_reset_all();
        mem_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
        irq_reset();
        timer_reset();
        dma_reset();
        vblank_power_on();
        ctx.cop0[CPU_COP0_SR] = 0x401;
    }
    ~IdleMachine() {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
    }
};

}  // namespace

BENCHMARK_FN("runloop/safe_point") {
    IdleMachine m;
    constexpr u32 kCalls = 50'000'000;
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < kCalls; ++i) cpu_safe_point_at(&m.ctx, 0x80010000u + (i & 0xFC));
    const double t = bench::now_seconds() - t0;
    bench::report("idle safe point", t / kCalls * 1e9, "ns/call");
    // A masked poll: a line pending while interrupts are disabled.
    irq_set_mask(1);
    irq_raise(IRQ_VBLANK, 0);
    m.ctx.cop0[CPU_COP0_SR] = 0x400;
    const double t1 = bench::now_seconds();
    for (u32 i = 0; i < kCalls; ++i) cpu_safe_point_at(&m.ctx, 0x80010000u);
    const double tm = bench::now_seconds() - t1;
    bench::report("masked poll", tm / kCalls * 1e9, "ns/call");
}

BENCHMARK_FN("runloop/scheduler_events") {
    IdleMachine m;
    // Charges that land on every deadline: each commit runs one scheduler pass.
    constexpr u64 kGuestCycles = 33'868'800ull * 20;  // twenty guest seconds
    const u64 runs0 = guest_clock.events_runs;
    guest_clock.probe_counting = 1;
    const double t0 = bench::now_seconds();
    while (guest_clock.cycles < kGuestCycles) clock_add_batched(0x4000);
    const double t = bench::now_seconds() - t0;
    guest_clock.probe_counting = 0;
    const double runs = static_cast<double>(guest_clock.events_runs - runs0);
    bench::report("scheduler passes", runs / t / 1e6, "M/s");
    bench::report("guest time", static_cast<double>(kGuestCycles) / 33'868'800.0 / t, "guest s per host s");
    bench::report("VBlanks raised", static_cast<double>(clock_vblank_raises()), "frames");
}

BENCHMARK_FN("runloop/cd_flag_poll") {
    IdleMachine m;
    cdrom_reset_all();
    // The kernel's CD-ROM driver waiting for an interrupt: a short loop that
    // reads the interrupt flag port, every read bringing the devices current.
    // A root counter runs with its interrupt armed, so every device is queried.
    timer_write(0x1F801108u, 0xFFFF);
    timer_write(0x1F801104u, 0x0050);  // IRQ at target, repeat
    mem_io_write8(0x1F801800u, 1);
    constexpr u32 kPolls = 5'000'000;
    u32 sum = 0;
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < kPolls; ++i) {
        clock_add_batched(12);
        sum += mem_io_read8(0x1F801803u);
    }
    const double t = bench::now_seconds() - t0;
    bench::keep(sum);
    bench::report("flag port poll with a 12-cycle loop", t / kPolls * 1e9, "ns/poll");
}
