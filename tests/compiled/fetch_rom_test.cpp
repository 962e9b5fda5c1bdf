// The compiled units' ROM word fetch against the runtime's services: under
// every switch that changes how a charge lands (a clock scale, conservative
// stepping, a lockstep replay) the untraced fetch must end exactly as the
// traced one, which always calls the services; with none of them, the direct
// commit must too.
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"

#include <gtest/gtest.h>

extern "C" void probe_kv_fetch_rom(CpuContext* ctx, u32 pc, u32* cyc);  // unit_probe.c

namespace fetch_rom_test {
namespace {

struct State {
    u64 cycles, deadline, processed_to;
    u32 pending, batch_limit, frac, cyc;
    u8 window, absorb_index;
    bool operator==(const State&) const = default;
};

struct Switch {
    const char* name;
    void (*on)();
    void (*off)();
};

void none() {}
void scale_on() { clock_set_speed_factor(2); }
void scale_off() { clock_speed_reset(); }
void conservative_on() { clock_set_conservative_events(1); }
void conservative_off() { clock_set_conservative_events(0); }
void lockstep_on() {
    ASSERT_EQ(lockstep_record_begin(), 1);
    lockstep_record_end(nullptr, nullptr);
    ASSERT_EQ(lockstep_replay_begin(), 1);
}
void lockstep_off() { lockstep_abort(); }

// The machine at cycle 1000 inside a compiled activation, a batch waiting,
// then one uncached ROM word.
State run(const Switch& sw, bool traced) {
    clock_reset_all();
    clock_speed_reset();
    mem_reset();
    irq_reset();
    lockstep_reset();
    cpu_icache_init();
    CpuContext ctx;
    cpu_context_init(&ctx);
    service_trace_record(traced);
    sw.on();
    guest_clock.cycles = 1000;
    guest_clock.processed_to = 1000;
    guest_clock.pending = 3;
    guest_clock.batch_limit = 9;
    guest_clock.call_depth = 1;
    guest_clock.deadline = 1400;
    ctx.load_absorb_index = 3;
    ctx.load_absorb[3] = 2;
    u32 cyc = 5;
    probe_kv_fetch_rom(&ctx, 0xBFC00100u, &cyc);
    service_trace_record(false);
    State s{guest_clock.cycles, guest_clock.deadline, guest_clock.processed_to, guest_clock.pending,
            guest_clock.batch_limit, guest_clock.frac, cyc, ctx.load_absorb[3], ctx.load_absorb_index};
    guest_clock.call_depth = 0;
    sw.off();
    return s;
}

TEST(FetchRom, EndsLikeTheServicesUnderEverySwitch) {
    ASSERT_TRUE(cpu_icache_enabled()) << "the direct commit needs the cache model";
    const Switch switches[] = {
        {"no switch", none, none},
        {"clock scale 2", scale_on, scale_off},
        {"conservative stepping", conservative_on, conservative_off},
        {"lockstep replay", lockstep_on, lockstep_off},
    };
    for (const Switch& sw : switches) EXPECT_EQ(run(sw, false), run(sw, true)) << sw.name;
    // The direct commit: the batch, the ticks and the four-cycle fetch.
    const State direct = run(switches[0], false);
    EXPECT_EQ(direct.cycles, 1000u + 3 + 5 + 4);
    EXPECT_EQ(direct.pending, 0u);
    clock_reset_all();
    clock_speed_reset();
    lockstep_reset();
}

}  // namespace
}  // namespace fetch_rom_test
