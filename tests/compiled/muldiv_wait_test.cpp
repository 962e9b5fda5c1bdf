// The compiled units' inline waits (multiply/divide, GTE) against the
// runtime's services: untraced, the inline form must leave the clock, the
// batch, the ready cycle and the open load window or pending delayed load
// exactly as the traced run, which always calls the service, from every kind
// of starting state.
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"

#include <gtest/gtest.h>

extern "C" void probe_kv_muldiv_wait(CpuContext* ctx, u32* cyc);             // unit_probe.c
extern "C" void probe_kv_gte_wait(CpuContext* ctx, u32* cyc);                // unit_probe.c
extern "C" void probe_kv_gte_move_wait(CpuContext* ctx, u32 rt, u32* cyc);  // unit_probe.c

namespace {

struct State {
    u64 cycles, deadline;  // the deadline moves when due events ran
    u32 pending, batch_limit, cyc;
    u64 ready;
    u32 window;  // the open load window's credit, or the pending load's
    u8 reg;      // the pending load's register
    bool operator==(const State&) const = default;
};

struct Case {
    const char* name;
    u32 pending, cyc;
    s64 ready;     // relative to the cycle after the batch and the ticks
    u8 window;     // the open load window's credit
    u32 deadline;  // relative to the start; 0: none set
};

// The machine at cycle 1000 inside a compiled activation, the result of the
// multiply/divide unit or the GTE `ready` cycles after the batch and the
// ticks, then one wait.
template <class Wait>
State run(const Case& c, bool traced, Wait wait) {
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
    ctx.load_pending_absorb = 77;
    ctx.load_pending_reg = 3;
    ctx.muldiv_ready_cycle = ctx.gte_ready_cycle = static_cast<u64>(1000 + c.pending + c.cyc + c.ready);
    u32 cyc = c.cyc;
    State s = wait(&ctx, &cyc);
    service_trace_record(false);
    s.cycles = guest_clock.cycles;
    s.deadline = guest_clock.deadline;
    s.pending = guest_clock.pending;
    s.batch_limit = guest_clock.batch_limit;
    s.cyc = cyc;
    guest_clock.call_depth = 0;
    return s;
}

State muldiv_wait(CpuContext* ctx, u32* cyc) {
    probe_kv_muldiv_wait(ctx, cyc);
    return State{0, 0, 0, 0, 0, ctx->muldiv_ready_cycle, ctx->load_absorb[3], 0};
}

State gte_wait(CpuContext* ctx, u32* cyc) {
    probe_kv_gte_wait(ctx, cyc);
    return State{0, 0, 0, 0, 0, ctx->gte_ready_cycle, ctx->load_pending_absorb, ctx->load_pending_reg};
}

State gte_move_wait(CpuContext* ctx, u32* cyc) {
    probe_kv_gte_move_wait(ctx, 9, cyc);
    return State{0, 0, 0, 0, 0, ctx->gte_ready_cycle, ctx->load_pending_absorb, ctx->load_pending_reg};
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
    for (const Case& c : cases) EXPECT_EQ(run(c, false, muldiv_wait), run(c, true, muldiv_wait)) << c.name;
    clock_reset_all();
}

TEST(GteWait, InlineFormsEndLikeTheServices) {
    const Case cases[] = {
        {"done long ago", 4, 2, -30, 0, 400},
        {"done now", 0, 3, 0, 0, 400},
        {"nothing batched, done", 0, 0, -1, 0, 400},
        {"stall", 5, 2, 9, 0, 400},
        {"stall, nothing batched", 0, 0, 12, 0, 400},
        {"stall to one short of the next event", 3, 2, 394, 0, 400},
        {"stall reaching the next event", 2, 2, 396, 0, 400},
        {"batch reaching the next event", 300, 150, -9, 0, 400},
        {"batch to one short of the next event", 300, 99, 0, 0, 400},
        {"no event scheduled", 3, 1, 9, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c, false, gte_wait), run(c, true, gte_wait)) << "wait: " << c.name;
        EXPECT_EQ(run(c, false, gte_move_wait), run(c, true, gte_move_wait)) << "move wait: " << c.name;
    }
    clock_reset_all();
}

}  // namespace
