// Cycle budgets. The check against the limit is the scheduler's (it runs in
// budget mode whenever the counter reaches the deadline); this file starts
// and ends a budget and puts the clock back.
#include "core/cpu/budget.h"

#include "core/cpu/cycle_scale.h"
#include "core/cpu/safe_point_cells.h"

namespace {

constexpr u64 CHECK_INTERVAL = 0x4000;
constexpr u32 RATIO_ONE = 0x10000;

GuestClock& c = guest_clock;

bool enter(ClockBudget* b, u64 limit) {
    // A refusal comes before any write, so neither the caller's copy nor the running budget is
    // disturbed.
    if (!b || c.budget_mode) return false;
    *b = ClockBudget{c.cycles,  c.deadline, c.pending,   c.batch_limit,     c.in_events,
                     static_cast<u32>(c.call_depth), c.frac, c.gate_open, c.predicates_hold};
    // The run starts with an empty batch; cycles already pending are held in the saved copy and
    // come back through restore_batch.
    c.pending = 0;
    c.batch_limit = 0;
    c.in_events = 0;
    c.budget_start = c.cycles;
    c.budget_limit = limit;
    return true;
}

void arm() {
    c.budget_mode = 1;
    // Each change of budget_mode in these functions is followed by this refresh.
    safe_point_rare_refresh();
    c.deadline = c.cycles + CHECK_INTERVAL;
}

void restore_batch(const ClockBudget& b) {
    c.pending = b.pending;
    c.batch_limit = b.batch_limit;
    c.in_events = b.in_events;
    c.call_depth = static_cast<s32>(b.call_depth);
}

}  // namespace

int clock_budget_begin(ClockBudget* budget, u64 limit, GuestClockTimeoutFn on_timeout) {
    if (!enter(budget, limit)) return 0;
    c.timeout_callback = on_timeout;
    c.render_pass_active = 1;
    arm();
    return 1;
}

void clock_budget_end(ClockBudget* budget) {
    c.render_pass_active = 0;
    c.budget_mode = 0;
    safe_point_rare_refresh();
    c.timeout_callback = nullptr;
    c.budget_limit = 0;
    // Without a saved copy budget mode still ends, but the clock stays where the run left it.
    if (!budget) return;
    c.cycles = budget->cycles;
    c.deadline = budget->deadline;
    restore_batch(*budget);
    c.gate_open = budget->gate_open != 0;
    c.predicates_hold = budget->predicates_hold != 0;
    clock_apply_speed_rule();
    // The fraction is put back after the speed rule is applied, and only its low 16 bits count. At
    // a ratio of exactly one it is 0.
    c.frac = clock_ratio != RATIO_ONE ? (budget->frac & 0xFFFF) : 0;
}

int clock_budget_begin_call(ClockBudget* budget, u64 limit) {
    if (!enter(budget, limit)) return 0;
    c.timeout_callback = nullptr;
    c.stop_on_timeout = 1;
    c.timed_out = 0;
    arm();
    return 1;
}

// Charges not yet committed are included: a start of 1000, a counter of 1500 and 20 pending give
// 520.
u64 clock_budget_used() { return c.stop_on_timeout ? (c.cycles - c.budget_start) + c.pending : 0; }

int clock_budget_restore(ClockBudget* budget) {
    // The flag is read before it is cleared below, as it decides whether the clock goes back.
    const int timed_out = c.timed_out;
    c.budget_mode = 0;
    safe_point_rare_refresh();
    c.stop_on_timeout = 0;
    c.timed_out = 0;
    c.budget_limit = 0;
    if (!budget) return 0;
    if (!timed_out) {
        c.cycles = budget->cycles;
        c.deadline = budget->deadline;
    }
    restore_batch(*budget);
    return timed_out ? 0 : 1;
}
