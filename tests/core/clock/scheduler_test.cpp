/*
 * Drives the guest clock with six scripted devices and checks when charged cycles are batched,
 * committed and handed on to the devices. A test sets due distances in g_dev, charges cycles, and
 * the clock calls back into query and advance, which log firings and step sizes for the test to
 * compare. c.cycles is the committed time, c.pending the charges not yet committed, and
 * c.processed_to how far the devices have been brought. The tests share the global clock and the
 * logs, so the fixture resets both before each one.
 */
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/interp/lockstep.h"
#include "core/test_machine.h"
#include "kelvane/abi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scheduler_test {
namespace {

// A reference, not a copy: tests that write fields through it put the live clock straight into the
// state they need.
GuestClock& c = guest_clock;

// Scripted devices: each has its next event `due` cycles ahead (0xFFFFFFFF =
// none) and an optional period to reload with once it fires.
struct Script {
    u32 due = 0xFFFFFFFFu;
    u32 period = 0;
    bool zero_query = false;  // answers 0 once
};
Script g_dev[6];
std::vector<std::string> g_fired;
std::vector<u32> g_steps;  // advance sizes seen by device 0
u32 g_vblank_checks = 0;

// The index is a template argument because the device table takes functions with no slot number
// among their parameters. Each instantiation is bound to one g_dev entry.
template <int I>
u32 query(u32) {
    if (g_dev[I].zero_query) return 0;
    return g_dev[I].due;
}

// Plays one device's part in a step of n cycles. Step sizes are logged for device 0 alone, before
// any early return, so g_steps has one entry per step even when device 0 has no event.
template <int I>
void advance(u32 n) {
    if (I == 0) g_steps.push_back(n);
    Script& d = g_dev[I];
    if (d.zero_query) {
        d.zero_query = false;
        return;
    }
    if (d.due == 0xFFFFFFFFu) return;
    // Must come before the subtraction: due is unsigned, so a step past the event would wrap it to
    // a huge distance and the event would be lost silently.
    ASSERT_LE(n, d.due) << "a step ran past device " << I << "'s event";
    d.due -= n;
    if (d.due == 0) {
        // The stamp is the clock as seen during the step, so "1@10" within a charge of 20 also
        // proves that c.cycles reads 10, not 20, while devices advance.
        g_fired.push_back(std::to_string(I) + "@" + std::to_string(c.cycles));
        // Without a period, due must go back to none. Left at 0, it would fail the assertion above
        // on the next step.
        d.due = d.period ? d.period : 0xFFFFFFFFu;
    }
}

void vblank_check() { ++g_vblank_checks; }

const ClockDeviceSet kScripted = {
    {{"d0", query<0>, advance<0>},
     {"d1", query<1>, advance<1>},
     {"d2", query<2>, advance<2>},
     {"d3", query<3>, advance<3>},
     {"d4", query<4>, advance<4>},
     {"d5", query<5>, advance<5>}},
    vblank_check,
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        for (Script& d : g_dev) d = Script{};
        g_fired.clear();
        g_steps.clear();
        g_vblank_checks = 0;
        clock_set_devices(&kScripted);
    }
    void TearDown() override { reset_machine(); }
};

std::string fired() {
    std::string s;
    for (const auto& f : g_fired) s += (s.empty() ? "" : " ") + f;
    return s;
}

TEST_F(SchedulerTest, EventsOneCycleApartAreReachedInSeparateSteps) {
    g_dev[1].due = 10;
    g_dev[4].due = 11;
    clock_add_batched(20);
    EXPECT_EQ(fired(), "1@10 4@11");
    // The clock stops one cycle short of an event and then takes a single cycle onto it: 9 to
    // reach 9, 1 onto 10, 1 onto 11, then the remaining 9 up to 20.
    EXPECT_EQ(g_steps, (std::vector<u32>{9, 1, 1, 9}));
    EXPECT_EQ(c.processed_to, 20u);
    EXPECT_EQ(c.cycles, 20u);
}

TEST_F(SchedulerTest, AnEventExactlyAtTheTargetIsReachedByAOneCycleStep) {
    g_dev[2].due = 20;
    clock_add_batched(20);
    EXPECT_EQ(fired(), "2@20");
    EXPECT_EQ(g_steps, (std::vector<u32>{19, 1}));
}

TEST_F(SchedulerTest, AdvancesFollowTheFixedOrder) {
    // Advance order SIO0 (4), CD-ROM (2), DMA (3), timers (1), VBlank (0), SPU (5):
    // with all six due at the same cycle they fire in that order.
    for (Script& d : g_dev) d.due = 5;
    clock_add_batched(5);
    EXPECT_EQ(fired(), "4@5 2@5 3@5 1@5 0@5 5@5");
}

TEST_F(SchedulerTest, DeadlineIsAtMost0x4000AheadOrTheNextEvent) {
    // c.cycles is 0 throughout this test, so the returned distance and the absolute deadline are
    // the same number.
    EXPECT_EQ(clock_schedule_next(), 0x4000u);
    EXPECT_EQ(c.deadline, 0x4000u);
    g_dev[5].due = 100;
    EXPECT_EQ(clock_schedule_next(), 100u);
    c.periodic_interval = 4096;
    c.periodic_due = 50;
    EXPECT_EQ(clock_schedule_next(), 50u) << "the sampler due earlier wins";
    g_dev[5].zero_query = true;
    EXPECT_EQ(clock_schedule_next(), 1u) << "a query of 0 counts as 1";
}

TEST_F(SchedulerTest, AZeroQueryStillAdvancesOneCycle) {
    g_dev[3].zero_query = true;
    clock_add_batched(3);
    EXPECT_EQ(g_steps.front(), 1u);
    EXPECT_EQ(c.processed_to, 3u);
}

TEST_F(SchedulerTest, ChargesWhileSteppingDevicesWaitForTheNextRun) {
    // Stands in for a charge made from within a device step. The 7 and 5 cycles still reach
    // c.cycles, but c.processed_to stays behind until the later run covers all 12 in one step.
    c.in_events = 1;
    cpu_add_cycles(7);
    clock_add_batched(5);
    EXPECT_EQ(c.cycles, 12u);
    EXPECT_TRUE(g_steps.empty()) << "no events run while in_events is set";
    c.in_events = 0;
    clock_run_events();
    EXPECT_EQ(c.processed_to, 12u);
    EXPECT_EQ(g_steps, (std::vector<u32>{12}));
}

TEST_F(SchedulerTest, ClockRatioScalesWithAFractionalCarry) {
    clock_ratio = 0x4000;  // scale 4
    // Tests that change clock_ratio, lockstep_active or c.conservative by hand call this before
    // charging.
    clock_direct_refresh();
    // Unscaled charges could batch with a deadline this far off, so c.cycles reaching 1 below
    // shows that scaled ones do not.
    c.deadline = 1000;
    for (int i = 0; i < 3; ++i) cpu_add_cycles(1);
    // Each cycle adds 0x4000 to the fraction: three give 0xC000, and the fourth reaches 0x10000,
    // which carries out as one whole cycle.
    EXPECT_EQ(c.frac, 0xC000u);
    EXPECT_EQ(clock_now(), 0u);
    cpu_add_cycles(1);
    EXPECT_EQ(c.frac, 0u);
    EXPECT_EQ(c.cycles, 1u) << "scaled charges are committed at once";
}

TEST_F(SchedulerTest, BatchLimitOutsideCompiledCode) {
    // Deadline unset: a limit of 1, every charge commits.
    cpu_add_cycles(1);
    EXPECT_EQ(c.cycles, 1u);
    EXPECT_EQ(c.pending, 0u);
    // Deadline passed: the same.
    c.deadline = 1;
    cpu_add_cycles(2);
    EXPECT_EQ(c.pending, 0u);
    // Deadline far ahead: batches up to 64 cycles.
    c.deadline = c.cycles + 1000;
    for (int i = 0; i < 63; ++i) cpu_add_cycles(1);
    EXPECT_EQ(c.pending, 63u);
    cpu_add_cycles(1);
    EXPECT_EQ(c.pending, 0u);
    // 1 + 2 + 64 cycles so far; the 64th charge of the batch is the one that commits it.
    EXPECT_EQ(c.cycles, 67u);
    // Deadline 10 ahead: the batch never crosses it.
    c.deadline = c.cycles + 10;
    for (int i = 0; i < 9; ++i) cpu_add_cycles(1);
    EXPECT_EQ(c.pending, 9u);
    cpu_add_cycles(1);
    EXPECT_EQ(c.pending, 0u);
    EXPECT_EQ(c.cycles, 77u);
    EXPECT_EQ(c.processed_to, 77u) << "reaching the deadline ran the events";
}

TEST_F(SchedulerTest, InsideCompiledCodeTheBatchGrowsUntilCommitted) {
    c.call_depth = 1;
    // The total passes this deadline at the tenth charge, yet nothing commits while call_depth is
    // set. clock_now() still counts the pending cycles.
    c.deadline = 10;
    for (int i = 0; i < 100; ++i) cpu_add_cycles(1);
    EXPECT_EQ(c.pending, 100u);
    EXPECT_EQ(clock_now(), 100u);
    clock_commit_pending();
    EXPECT_EQ(c.cycles, 100u);
    EXPECT_EQ(c.processed_to, 100u);
}

TEST_F(SchedulerTest, PendingOverflowCommitsThePendingBatchFirst) {
    c.call_depth = 1;
    c.pending = 0xFFFFFFF0u;
    c.deadline = 0xFFFFFFFFFFFFull;
    c.processed_to = 0xFFFFFFFFFFFFull;  // keep the devices out of it
    cpu_add_cycles(0x20);
    EXPECT_EQ(c.pending, 0u);
    // 0xFFFFFFF0 + 0x20 does not fit in 32 bits. Committing the old batch before the new charge
    // keeps the full sum in the 64-bit counter.
    EXPECT_EQ(c.cycles, 0x100000010ull);
}

TEST_F(SchedulerTest, LockstepMovesCyclesOnlyUnderAnOverride) {
    lockstep_active = 1;
    clock_direct_refresh();
    cpu_add_cycles(5);
    clock_add_batched(5);
    EXPECT_EQ(c.cycles, 0u);
    ASSERT_EQ(clock_override_begin(1000), 1);
    EXPECT_EQ(clock_override_begin(5), 0) << "no nesting";
    cpu_add_cycles(5);
    // 1000 from the first begin plus the 5 charged; the refused second begin left the running
    // override untouched.
    EXPECT_EQ(clock_override_end(), 1005u);
    EXPECT_EQ(c.cycles, 0u) << "the real counter is back";
    lockstep_active = 0;
    clock_direct_refresh();
    EXPECT_EQ(clock_override_begin(1), 0) << "refused outside lockstep";
}

TEST_F(SchedulerTest, ARunWithNothingToStepStillSchedulesAndSamples) {
    std::vector<std::pair<u64, u32>> samples;
    // The callback lambda captures nothing, so it reaches the local vector through this static
    // pointer.
    static std::vector<std::pair<u64, u32>>* out;
    out = &samples;
    c.periodic_interval = 100;
    c.periodic_callback = [](u64 now, u32 periods) { out->emplace_back(now, periods); };

    clock_run_events();
    EXPECT_TRUE(samples.empty()) << "the first run only sets the due cycle";
    EXPECT_EQ(c.periodic_due, 100u);
    EXPECT_EQ(c.deadline, 100u);
    EXPECT_TRUE(g_steps.empty());

    c.cycles = 350;
    c.processed_to = 350;  // nothing to step
    clock_run_events();
    ASSERT_EQ(samples.size(), 1u);
    // Due cycles 100, 200 and 300 have all passed by 350. They arrive as one call with a count of
    // 3, and the next due cycle stays on the grid at 400 rather than moving to 450.
    EXPECT_EQ(samples[0], (std::pair<u64, u32>{350, 3}));
    EXPECT_EQ(c.periodic_due, 400u);
    EXPECT_EQ(c.deadline, 400u);
    EXPECT_TRUE(g_steps.empty());
}

TEST_F(SchedulerTest, SyncCommitsAndBringsDevicesCurrent) {
    // Keeps the 10 cycles pending, so the sync has something to commit. The event at 3 still fires
    // at its own cycle, though the commit goes straight to 10.
    c.call_depth = 1;
    c.deadline = 0x4000;
    g_dev[0].due = 3;
    cpu_add_cycles(10);
    EXPECT_EQ(c.processed_to, 0u);
    clock_sync();
    EXPECT_EQ(c.cycles, 10u);
    EXPECT_EQ(c.processed_to, 10u);
    EXPECT_EQ(fired(), "0@3");
    g_steps.clear();
    clock_sync();
    EXPECT_TRUE(g_steps.empty()) << "already current: only the deadline is set";
}

TEST_F(SchedulerTest, ConservativeSteppingAdvancesOneCycleAtATime) {
    c.conservative = 1;
    clock_direct_refresh();
    g_dev[2].due = 3;
    cpu_add_cycles(5);
    EXPECT_EQ(g_steps, (std::vector<u32>{1, 1, 1, 1, 1}));
    EXPECT_EQ(fired(), "2@3");
    EXPECT_EQ(c.processed_to, 5u);
    // A deadline of 0 leaves no room to batch, so the next charge outside compiled code commits at
    // once.
    EXPECT_EQ(c.deadline, 0u);
    EXPECT_EQ(g_vblank_checks, 6u);
}

TEST_F(SchedulerTest, ResetAndTheCyclesSection) {
    clock_add_batched(1234);
    u8 section[CLOCK_CYCLES_SECTION_SIZE];
    clock_save_cycles(section);
    clock_reset();
    EXPECT_EQ(c.cycles, 0u);
    EXPECT_EQ(c.deadline, 0u);
    // The section must be exactly 8 bytes long; one byte less or more is refused.
    EXPECT_FALSE(clock_load_cycles(section, 7));
    EXPECT_FALSE(clock_load_cycles(section, 9));
    ASSERT_TRUE(clock_load_cycles(section, 8));
    EXPECT_EQ(c.cycles, 1234u);

    TestCpu cpu;
    // Stale values that the reset has to replace. The pending 9 is dropped, not added, which is
    // why c.processed_to ends at 1234 and not 1243.
    cpu.ctx.gte_ready_cycle = 5;
    cpu.ctx.load_pending_reg = 7;
    cpu.ctx.load_absorb[3] = 2;
    c.pending = 9;
    clock_reset_after_load(&cpu.ctx);
    EXPECT_EQ(c.pending, 0u);
    EXPECT_EQ(c.processed_to, 1234u);
    EXPECT_EQ(c.deadline, 0u);
    EXPECT_EQ(cpu.ctx.gte_ready_cycle, 1234u) << "no timing section: ready now";
    EXPECT_EQ(cpu.ctx.muldiv_ready_cycle, 1234u);
    EXPECT_EQ(cpu.ctx.load_pending_reg, CPU_NO_REG);
    EXPECT_EQ(cpu.ctx.load_fudge, 0x20);
    EXPECT_EQ(cpu.ctx.load_absorb[3], 0);
}

TEST_F(SchedulerTest, ConservativeSwitchReadsItsFirstCharacter) {
    // With "10" the leading 1 alone switches the mode on; the value is not read as the number ten.
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "10", 1);
    clock_read_conservative_env();
    EXPECT_EQ(c.conservative, 1u);
    unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
}

}  // namespace
}  // namespace scheduler_test
