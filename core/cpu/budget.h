// Cycle budgets: guest runs outside the guest's own flow of time (render
// passes, guest calls on a mod's behalf). In budget mode device events are
// suspended, the cycles charged are still counted and compared with a limit
// every 0x4000 cycles, and at the end the clock is put back from the copy
// saved at the start. Budgets do not nest.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// The clock state saved at the start of a budget; the caller owns it.
struct ClockBudget {
    u64 cycles;
    u64 deadline;
    u32 pending;
    u32 batch_limit;
    u32 in_events;
    u32 call_depth;
    u32 frac;
    u32 gate_open;
    u32 predicates_hold;
};

// A render pass: on_timeout (may be null) is called once with the limit when
// the run exceeds it. 0 when budget is null or a budget is active.
int clock_budget_begin(ClockBudget* budget, u64 limit, GuestClockTimeoutFn on_timeout);
// Ends a render pass; with a budget, all guest time of the run is discarded.
void clock_budget_end(ClockBudget* budget);

// A guest call for a mod: over the limit the budget ends by itself and
// normal event processing resumes. 0 when refused as above.
int clock_budget_begin_call(ClockBudget* budget, u64 limit);
// Cycles the call has used so far (0 outside a host call).
u64 clock_budget_used();
// Ends a guest call: 1 when it finished within its budget (its guest time is
// then discarded), 0 when it timed out (its time is kept) or budget is null.
int clock_budget_restore(ClockBudget* budget);
