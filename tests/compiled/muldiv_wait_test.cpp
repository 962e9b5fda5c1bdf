// The compiled units' inline multiply/divide wait against the runtime's
// service: untraced, the inline form must leave the clock, the batch, the
// ready cycle and the open load window exactly as the traced run, which
// always calls the service, from every kind of starting state.
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"

#include <gtest/gtest.h>

extern "C" void probe_kv_muldiv_wait(CpuContext* ctx, u32* cyc);  // unit_probe.c

namespace {

struct State {
    u64 cycles, deadline;  // the deadline moves when due events ran
    u32 pending, batch_limit, cyc;
    u64 ready;
    u8 window;
    bool operator==(const State&) const = default;
};

struct Case {
    const char* name;
    u32 pending, cyc;
    s64 ready;     // relative to the cycle after the batch and the ticks
    u8 window;     // the open load window's credit
    u32 deadline;  // relative to the start; 0: none set
};

// The machine at cycle 1000 inside a compiled activation, then one wait.
State run(const Case& c, bool traced) {
    clock_reset_all();
    mem_reset();
    irq_reset();
    CpuContext ctx;
    cpu_context_init(&ctx);
    service_trace_record(traced);
    guest_clock.cycles = 1000;
    guest_clock.pending = c.pending;
    guest_clock.batch_limit = 9;
    guest_clock.call_depth = 1;
    guest_clock.deadline = c.deadline ? 1000 + c.deadline : 0;
    ctx.load_absorb_index = 3;
    ctx.load_absorb[3] = c.window;
    ctx.muldiv_ready_cycle = static_cast<u64>(1000 + c.pending + c.cyc + c.ready);
    u32 cyc = c.cyc;
    probe_kv_muldiv_wait(&ctx, &cyc);
    service_trace_record(false);
    State s{guest_clock.cycles, guest_clock.deadline, guest_clock.pending, guest_clock.batch_limit, cyc,
            ctx.muldiv_ready_cycle, ctx.load_absorb[3]};
    guest_clock.call_depth = 0;
    return s;
}

TEST(MuldivWait, InlineFormEndsLikeTheService) {
    const Case cases[] = {
        {"result ready long ago", 4, 2, -30, 0, 400},
        {"result ready now", 0, 3, 0, 0, 400},
        {"one cycle early", 2, 1, 1, 0, 400},
        {"stall", 5, 2, 9, 0, 400},
        {"stall, nothing batched", 0, 0, 12, 0, 400},
        {"stall within the open window", 1, 1, 3, 5, 400},
        {"stall beyond the open window", 1, 1, 8, 5, 400},
        {"stall reaching the next event", 2, 2, 500, 0, 400},
        {"batch reaching the next event", 300, 150, 9, 0, 400},
        {"no event scheduled", 3, 1, 9, 2, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c, false), run(c, true)) << c.name;
    clock_reset_all();
}

}  // namespace
