// Cycle budgets: a guest call on a mod's behalf that stays within its limit
// leaves no trace in guest time, one that runs over ends its budget and keeps
// its time; a render pass over its limit calls its timeout once and has all
// its time discarded at the end.
#include "core/clock/clock.h"
#include "core/cpu/budget.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/vblank.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

namespace {

class Budget : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        vblank_power_on();
        clock_speed_reset();
        timeouts = 0;
        timeout_limit = 0;
        // A clock that has run a while, with a batch open.
        charge(5000);
        clock_sync();
        guest_clock.pending = 7;
    }
    void TearDown() override { clock_speed_reset(); }

    // Guest charges of 100 cycles at a time, as compiled code makes them.
    static void charge(u64 cycles) {
        for (u64 i = 0; i < cycles / 100; ++i) cpu_add_cycles(100);
        clock_commit_pending();
    }

    static int on_timeout(u64 limit) {
        ++timeouts;
        timeout_limit = limit;
        return 1;
    }
    static inline int timeouts = 0;
    static inline u64 timeout_limit = 0;
};

TEST_F(Budget, HostCallWithinItsLimitLeavesGuestTimeUntouched) {
    const GuestClock start = guest_clock;
    const u32 vblank = clock_vblank_progress();
    ClockBudget b;
    guest_clock.call_depth = 2;
    ASSERT_EQ(clock_budget_begin_call(&b, 100000), 1);
    guest_clock.call_depth = 0;
    EXPECT_EQ(guest_clock.pending, 0u);
    EXPECT_EQ(clock_budget_used(), 0u);
    charge(50000);
    EXPECT_EQ(clock_budget_used(), 50000u);
    EXPECT_EQ(clock_vblank_progress(), vblank) << "devices stand still";
    EXPECT_EQ(guest_clock.budget_mode, 1u);
    EXPECT_EQ(clock_budget_restore(&b), 1);
    EXPECT_EQ(guest_clock.cycles, start.cycles);
    EXPECT_EQ(guest_clock.deadline, start.deadline);
    EXPECT_EQ(guest_clock.pending, 7u);
    EXPECT_EQ(guest_clock.call_depth, 2);
    EXPECT_EQ(guest_clock.budget_mode, 0u);
    EXPECT_EQ(clock_budget_used(), 0u) << "outside a host call";
}

TEST_F(Budget, HostCallOverItsLimitEndsItsBudgetAndKeepsItsTime) {
    const u64 start = guest_clock.cycles;
    const u32 vblank = clock_vblank_progress();
    ClockBudget b;
    ASSERT_EQ(clock_budget_begin_call(&b, 0x10000), 1);
    charge(65500);
    EXPECT_EQ(guest_clock.budget_mode, 1u);
    charge(16300);  // checked at 0x10000 cycles: over by the first charge past it
    EXPECT_EQ(guest_clock.budget_mode, 0u);
    EXPECT_EQ(guest_clock.timed_out, 1u);
    // Events run again: the devices catch up over the whole call.
    charge(100);
    clock_sync();
    EXPECT_EQ(clock_vblank_progress(), vblank + (guest_clock.cycles - start));
    EXPECT_EQ(clock_budget_restore(&b), 0);
    EXPECT_EQ(guest_clock.cycles, start + 65500 + 16300 + 100);
    EXPECT_EQ(guest_clock.pending, 7u);
    EXPECT_EQ(guest_clock.timed_out, 0u);
}

TEST_F(Budget, RenderPassOverItsLimitCallsItsTimeoutOnce) {
    clock_set_speed_factor(4);
    guest_clock.frac = 0x123;
    guest_clock.gate_open = 1;
    const GuestClock start = guest_clock;
    ClockBudget b;
    ASSERT_EQ(clock_budget_begin(&b, 0x8000, on_timeout), 1);
    EXPECT_EQ(guest_clock.render_pass_active, 1u);
    ClockBudget second;
    EXPECT_EQ(clock_budget_begin(&second, 0, nullptr), 0) << "budgets do not nest";
    EXPECT_EQ(clock_budget_begin_call(&second, 0), 0);
    EXPECT_EQ(guest_clock.budget_limit, 0x8000u) << "the refused begin changed nothing";
    charge(0x20000 * 4);  // scaled: 0x20000 cycles
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(timeout_limit, 0x8000u);
    EXPECT_EQ(guest_clock.budget_mode, 1u) << "a render pass stays in budget mode";
    EXPECT_EQ(clock_budget_used(), 0u) << "not a host call";
    guest_clock.gate_open = 0;
    clock_budget_end(&b);
    EXPECT_EQ(guest_clock.cycles, start.cycles);
    EXPECT_EQ(guest_clock.pending, 7u);
    EXPECT_EQ(guest_clock.frac, 0x123u);
    EXPECT_EQ(guest_clock.gate_open, 1u);
    EXPECT_EQ(guest_clock.render_pass_active, 0u);
    EXPECT_EQ(guest_clock.budget_mode, 0u);
    EXPECT_EQ(clock_ratio, 0x4000u);
}

TEST_F(Budget, LimitZeroNeverTimesOut) {
    ClockBudget b;
    ASSERT_EQ(clock_budget_begin_call(&b, 0), 1);
    charge(2000000);
    EXPECT_EQ(guest_clock.budget_mode, 1u);
    EXPECT_EQ(clock_budget_restore(&b), 1);
    ASSERT_EQ(clock_budget_begin(&b, 0, on_timeout), 1);
    charge(2000000);
    EXPECT_EQ(timeouts, 0);
    clock_budget_end(nullptr);
    EXPECT_EQ(guest_clock.budget_mode, 0u);
    EXPECT_EQ(clock_budget_begin(nullptr, 1, nullptr), 0);
    EXPECT_EQ(clock_budget_restore(nullptr), 0);
}

}  // namespace
