// Generation pacing: the rate, breaker, ceiling, cost-window and lateness
// rules as tables of worked cases, and the present path and tick driven by a
// scripted stream of present and fill records with the clock and the present
// executor in the test's hands (no GL: no in-between is drawn).
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_pacing.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/gl_internal.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace frame_gen_pacing_test {

// ---- the rules ----

struct CountCase {
    const char* name;
    double guest_hz;
    int vblanks;
    double host_hz;
    double real_cost, gen_cost;
    int ceiling;
    int slots, count;
};

TEST(FrameGenRates, SlotsAndInbetweenCounts) {
    const CountCase cases[] = {
        // 30 fps on a 60 Hz host: 2 refreshes a frame, one in-between.
        {"30 on 60", 60.0, 2, 60.0, 0.004, 0.003, 15, 2, 1},
        // The guest's own rate on the host: one refresh, nothing to plan.
        {"59.94 on 59.94", 59.94, 1, 59.94, 0.004, 0.003, 15, 1, 0},
        // 144 Hz, flips every 2 blanks: 2 x 144 / 59.94 = 4.805, so 5 slots and at most 4.
        {"144 cheap", 59.94, 2, 144.0, 0.004, 0.001, 15, 5, 4},
        {"144 ceiling 2", 59.94, 2, 144.0, 0.004, 0.001, 2, 5, 2},
        // 0.85 x 33.37 ms - 4 ms = 24.36 ms free: three in-betweens of 7 ms.
        {"144 budget", 59.94, 2, 144.0, 0.004, 0.007, 15, 5, 3},
        // No cost known: one in-between when a third of the period is free.
        {"144 no cost", 59.94, 2, 144.0, 0.004, 0.0, 15, 5, 1},
        {"144 no cost, busy", 59.94, 2, 144.0, 0.018, 0.0, 15, 5, 0},
        {"over budget", 60.0, 2, 60.0, 0.030, 0.003, 15, 2, 0},
        {"no host", 60.0, 2, 0.0, 0.004, 0.003, 15, 0, 0},
    };
    for (const CountCase& c : cases) {
        const double period = c.vblanks / c.guest_hz;
        EXPECT_EQ(frame_gen_rate_multiple(period, c.host_hz), c.slots) << c.name;
        EXPECT_EQ(frame_gen_inbetween_count(period, frame_gen_present_rate(period, c.host_hz), c.real_cost,
                                            c.gen_cost, 0.85, c.ceiling),
                  c.count)
            << c.name;
    }
    // The 0.985 rule: a frame of 2.03 refreshes still spans 2, one of 2.04 spans 3.
    EXPECT_EQ(frame_gen_rate_multiple(2.03 / 100.0, 100.0), 2);
    EXPECT_EQ(frame_gen_rate_multiple(2.04 / 100.0, 100.0), 3);
    EXPECT_EQ(frame_gen_present_rate(0, 144.0), 144.0);
}

TEST(FrameGenRates, PeriodsDeadlinesAndPhases) {
    EXPECT_DOUBLE_EQ(frame_gen_frame_period(0.0333, 120.0, 3), 1.0 / 120.0);
    EXPECT_DOUBLE_EQ(frame_gen_frame_period(0.03, 0.0, 2), 0.01);
    EXPECT_DOUBLE_EQ(frame_gen_frame_period(0.03, 0.0, 0), 0.03);
    // The cadence is kept while the previous deadline is less than half a spacing late.
    EXPECT_EQ(frame_gen_next_deadline(1000, 1049, 100), 1100u);
    EXPECT_EQ(frame_gen_next_deadline(1000, 1050, 100), 1150u);
    EXPECT_EQ(frame_gen_next_deadline(1000, 990, 100), 1090u);
    EXPECT_EQ(frame_gen_next_deadline(0, 500, 100), 600u);
    // Phase: (elapsed + spacing) / period, cut to 0 at 0.985 of the period.
    EXPECT_DOUBLE_EQ(frame_gen_phase(0, 1.0 / 60, 2.0 / 60), 0.5);
    EXPECT_NEAR(frame_gen_phase(0.0084, 0.01, 0.02 / 1.0), 0.92, 1e-12);
    EXPECT_EQ(frame_gen_phase(0.0097, 0.01, 0.02), 0.0);
    EXPECT_EQ(frame_gen_phase(1.0, 1.0, 0.0), 0.0);
}

TEST(FrameGenBrakes, BreakerHoldsDoubleWithinTheWindow) {
    struct Trip {
        double at, until;
    };
    const struct {
        const char* name;
        std::vector<Trip> trips;
    } cases[] = {
        {"1.5 s apart", {{10.0, 10.5}, {11.5, 12.5}, {13.0, 15.0}}},
        {"3 s apart", {{10.0, 10.5}, {13.0, 13.5}, {16.0, 16.5}}},
        {"inside a hold", {{10.0, 10.5}, {10.2, 10.5}}},
        {"up to the maximum", {{0.0, 0.5}, {1.0, 2.0}, {3.0, 5.0}, {6.0, 10.0}, {11.0, 19.0}, {20.0, 28.0}}},
    };
    for (const auto& c : cases) {
        FrameGenBreaker b;
        frame_gen_breaker_init(&b, 0.5, 8.0, 2.0);  // "redraw"
        EXPECT_EQ(frame_gen_breaker_expired(&b, -1e9), 1);
        int n = 0;
        for (const Trip& t : c.trips) {
            frame_gen_breaker_trip(&b, t.at, "guest late");
            EXPECT_DOUBLE_EQ(b.until, t.until) << c.name << " trip " << n;
            EXPECT_EQ(frame_gen_breaker_expired(&b, t.at), 0) << c.name;
            EXPECT_EQ(frame_gen_breaker_expired(&b, t.until), 1) << c.name;
            ++n;
        }
        EXPECT_EQ(b.trips, n);
        EXPECT_STREQ(b.reason, "guest late");
    }
}

TEST(FrameGenBrakes, CeilingFallsAndClimbsOneStepPerTwoSeconds) {
    FrameGenCeiling c;
    frame_gen_ceiling_init(&c, 15, 2.0);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 0.0), 15);
    frame_gen_ceiling_lower(&c, 4, 10.0);
    EXPECT_EQ(c.current, 3);
    frame_gen_ceiling_lower(&c, 5, 10.5);  // already below: only the step time moves
    EXPECT_EQ(c.current, 3);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 12.4), 3);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 12.5), 4);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 14.4), 4);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 14.5), 5);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 1000.0), 15);
    // 1 and 2 both count as 2: the ceiling falls to 1 and climbs back in 28 s.
    frame_gen_ceiling_lower(&c, 1, 2000.0);
    EXPECT_EQ(c.current, 1);
    frame_gen_ceiling_lower(&c, 0, 2001.0);  // nothing
    EXPECT_EQ(c.last_step, 2000.0);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 2027.9), 14);
    EXPECT_EQ(frame_gen_ceiling_advance(&c, 2028.0), 15);
}

TEST(FrameGenBrakes, AProbeAfterTwoSecondsOverBudgetPlansOneAndItsSampleReplacesTheAverage) {
    FrameGenCostWindow w;
    frame_gen_window_init(&w, 2.0, 16.0);
    const double budget = 0.010, period = 2.0 / 59.94;
    frame_gen_cost_skip(&w, 2);
    frame_gen_cost_update(&w, 0.5, budget);  // warm-up samples are not counted
    frame_gen_cost_update(&w, 0.5, budget);
    EXPECT_EQ(w.cold, 2);
    EXPECT_EQ(w.cost, 0.0);
    frame_gen_cost_update(&w, 0.020, budget);
    frame_gen_cost_update(&w, 0.025, budget);
    EXPECT_NEAR(w.cost, 0.8 * 0.020 + 0.2 * 0.025, 1e-15);
    EXPECT_DOUBLE_EQ(frame_gen_overrun_check(&w, 100.0, budget), w.cost);
    EXPECT_DOUBLE_EQ(frame_gen_overrun_check(&w, 101.9, budget), w.cost);
    EXPECT_EQ(frame_gen_overrun_check(&w, 102.0, budget), 0.0);  // the probe
    EXPECT_EQ(w.probes, 1);
    // Planning as if no cost were known: a single in-between.
    EXPECT_EQ(frame_gen_inbetween_count(period, frame_gen_present_rate(period, 144.0), 0.004, 0.0, 0.85, 15), 1);
    frame_gen_cost_update(&w, 0.004, budget);
    EXPECT_EQ(w.cost, 0.004);
    EXPECT_EQ(w.probing, 0);
    EXPECT_EQ(w.overrun_since, -1.0);
    EXPECT_EQ(w.backoff, 2.0);
    // A probe whose sample is still over budget doubles the back-off.
    frame_gen_cost_update(&w, 0.200, budget);
    frame_gen_overrun_check(&w, 200.0, budget);
    EXPECT_EQ(frame_gen_overrun_check(&w, 202.0, budget), 0.0);
    frame_gen_cost_update(&w, 0.030, budget);
    EXPECT_EQ(w.backoff, 4.0);
    // With growth clamped a sample counts at most four times the cost.
    FrameGenCostWindow c;
    frame_gen_window_init(&c, 2.0, 16.0);
    c.clamp_growth = 1;
    frame_gen_cost_update(&c, 0.001, 0);
    frame_gen_cost_update(&c, 1.0, 0);
    EXPECT_NEAR(c.cost, 0.8 * 0.001 + 0.2 * 0.004, 1e-15);
}

TEST(FrameGenBrakes, GuestLateCheck) {
    FrameGenLateCheck c;
    const double p = 1.0 / 60, slack = 2.0 / 60;
    EXPECT_EQ(frame_gen_guest_late(&c, 10.0, 0.0, slack), 0);
    EXPECT_EQ(c.started, 0);
    EXPECT_EQ(frame_gen_guest_late(&c, 10.0, p, slack), 0);  // first call
    EXPECT_DOUBLE_EQ(c.expected, 10.0 + p);
    EXPECT_EQ(frame_gen_guest_late(&c, 10.0 + p, p, slack), 0);
    EXPECT_DOUBLE_EQ(c.expected, 10.0 + 2 * p);
    EXPECT_EQ(frame_gen_guest_late(&c, c.expected + slack - 1e-9, p, slack), 0);  // just inside the slack
    const double late = c.expected + slack + 0.001;
    EXPECT_EQ(frame_gen_guest_late(&c, late, p, slack), 1);
    EXPECT_DOUBLE_EQ(c.expected, late + p);
    // Early by more than a period: the expectation restarts from now.
    EXPECT_EQ(frame_gen_guest_late(&c, 10.0, p, slack), 0);
    EXPECT_DOUBLE_EQ(c.expected, 10.0 + p);
}

// ---- the present path ----

u64 clock_ns = 0;
u64 test_clock() { return clock_ns; }
std::vector<std::pair<s16, s32>> executed;  // op and args[1] of every present run
void test_executor(s16 op, const void* payload, u32) {
    PresentOversizeRecord r;
    std::memcpy(&r, payload, sizeof r);
    executed.push_back({op, r.args[1]});
}

class FrameGenPresentPath : public ::testing::Test {
protected:
    void SetUp() override {
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
        frame_gen_runtime_reset_for_tests();
        gl_state = GlDrawState{};
        frame_gen_recording_reset();
        frame_gen_settings().enabled = 1;
        frame_gen_set_rates(144.0, 59.94);
        clock_ns = 1000000000ull;
        executed.clear();
        frame_gen_set_clock_for_tests(test_clock);
        frame_gen_set_present_executor_for_tests(test_executor);
    }
    void TearDown() override {
        frame_gen_set_clock_for_tests(nullptr);
        frame_gen_set_present_executor_for_tests(nullptr);
        frame_gen_runtime_reset_for_tests();
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
        gl_state = GlDrawState{};
    }
    // Command 31 of (x, y, w, h), one vertical blank later than the last.
    static void present(s32 x, s32 y, s32 w = 320, s32 h = 240) {
        clock_ns += 16683333;
        PresentOversizeRecord r{};
        r.args[0] = x, r.args[1] = y, r.args[2] = w, r.args[3] = h;
        r.arg_count = 6;
        RenderCommandHeader head{};
        head.op = RENDER_CMD_PRESENT_OVERSIZE;
        head.payload_bytes = sizeof r;
        frame_gen_on_present(&head, &r, 0);
    }
    // A fill that draws into the display buffer at (x, y).
    static void fill(s32 x, s32 y) {
        const s32 w[5] = {x, y, 320, 240, 0};
        RenderCommandHeader head{};
        head.op = RENDER_CMD_FILL;
        head.payload_bytes = sizeof w;
        frame_gen_record_command(&head, w);
    }
    static std::string noplan_why() {
        char why[FrameGenText::SIZE];
        frame_gen_noplan_why(why);
        return why;
    }
    // Buffers A at y 0 and B at y 256, flipped every two blanks, until the
    // flip of B finds two closed records of equal size.
    static void two_recorded_flips() {
        present(0, 256);
        present(0, 0);
        fill(0, 0);
        present(0, 0);
        present(0, 256);
        present(0, 256);
        present(0, 0);  // closes A's record
        EXPECT_EQ(noplan_why(), "older list invalid");
        fill(0, 256);
        present(0, 0);
        present(0, 256);  // closes B's record
    }
};

TEST_F(FrameGenPresentPath, ForcedPlansSlotsLessOneDropsDuplicatesAndAFlipFlushesIt) {
    frame_gen_settings().forced = 1;  // the estimate of records without triangles fails
    two_recorded_flips();
    FrameGenStats& s = frame_gen_stats();
    const FrameGenPlan& plan = frame_gen_plan();
    ASSERT_EQ(plan.planned, 1);
    EXPECT_EQ(frame_gen_settings().flip_vblanks.load(), 2);
    EXPECT_EQ(s.slots.load(), 5);
    EXPECT_EQ(s.last_n.load(), 4);
    EXPECT_EQ(plan.count, 4);
    EXPECT_EQ(plan.next_index, 2);  // the first in-between's turn came at once
    EXPECT_NEAR(static_cast<double>(plan.spacing_ns), 1e9 / 144.0, 1.0);
    EXPECT_EQ(noplan_why(), "");
    EXPECT_EQ(s.verdict_ok.load(), 0);
    EXPECT_EQ(s.rejected.load(), 0u);
    const size_t runs = executed.size();
    EXPECT_EQ(executed.back().second, 256);  // the set-aside present ran

    present(0, 256);  // a duplicate while the plan is active: dropped
    EXPECT_EQ(executed.size(), runs);
    EXPECT_EQ(plan.planned, 1);
    EXPECT_EQ(s.dups.load(), 4u);

    const u64 flushed = s.flushed.load();
    present(0, 0);  // the next flip ends the plan with three in-betweens left
    EXPECT_EQ(s.flushed.load(), flushed + 1);
    EXPECT_EQ(plan.planned, 0);
    EXPECT_EQ(noplan_why(), "newer list is another buffer");
    EXPECT_EQ(executed.size(), runs + 1);
    EXPECT_EQ(s.flips.load(), 6u);
}

TEST_F(FrameGenPresentPath, WithoutForceARejectedEstimateIsCountedAndThePresentRuns) {
    two_recorded_flips();
    FrameGenStats& s = frame_gen_stats();
    EXPECT_EQ(frame_gen_plan().planned, 0);
    EXPECT_EQ(s.rejected.load(), 1u);
    EXPECT_STRNE(s.reject_why.load(), "");
    EXPECT_EQ(s.last_n.load(), 0);
    EXPECT_EQ(executed.size(), 8u);  // every present ran
}

TEST_F(FrameGenPresentPath, DisplaySizeChangeIsNamed) {
    present(0, 256);
    present(0, 0);
    fill(0, 0);
    present(0, 256);
    present(0, 0, 320, 240);  // closes A's record at 320 x 240
    fill(0, 0);
    present(0, 256);
    present(0, 0, 320, 224);  // the slot takes the new size; closes A's record again
    EXPECT_EQ(noplan_why(), "display size changed 320x240@0,0 -> 320x224@0,0");
    EXPECT_EQ(frame_gen_plan().planned, 0);
    EXPECT_EQ(frame_gen_stats().last_n.load(), 0);
}

TEST_F(FrameGenPresentPath, AContextHandOverEndsThePlanAndInvalidatesTheOlderList) {
    frame_gen_settings().forced = 1;
    two_recorded_flips();
    ASSERT_EQ(frame_gen_plan().planned, 1);
    frame_gen_context_handover();  // as the render thread hands its context away
    EXPECT_EQ(frame_gen_plan().planned, 0);
    EXPECT_EQ(frame_gen_stats().flushed.load(), 1u);
    EXPECT_EQ(frame_gen_flip_flags()->invalidate_request, 1);
    fill(0, 0);
    present(0, 0);  // the first present after it is a flip again
    fill(0, 256);
    present(0, 256);
    EXPECT_EQ(noplan_why(), "older list invalid");
    EXPECT_EQ(frame_gen_plan().planned, 0);
}

TEST_F(FrameGenPresentPath, TheTickShowsEachInbetweenThenEndsAtTheLastOrAtTheEndOfThePeriod) {
    frame_gen_settings().forced = 1;
    two_recorded_flips();
    FrameGenPlan& plan = frame_gen_plan();
    ASSERT_EQ(plan.planned, 1);
    const u64 base = plan.base_ns, spacing = plan.spacing_ns;
    const auto tick_at = [](u64 t) {
        clock_ns = t;
        return frame_gen_tick(nullptr, t);
    };
    EXPECT_EQ(tick_at(base + spacing - 1), base + spacing);  // not yet due
    EXPECT_EQ(tick_at(base + spacing), base + 2 * spacing);
    EXPECT_EQ(plan.next_index, 3);
    // Late by more than half a spacing: the cadence restarts from now.
    EXPECT_EQ(tick_at(base + 2 * spacing + spacing / 2 + 10), base + 3 * spacing + spacing / 2 + 10);
    // The fourth would fall beyond 0.985 of the period: the plan ends there.
    EXPECT_EQ(tick_at(base + 28000000), 0u);
    EXPECT_EQ(plan.planned, 0);
    EXPECT_EQ(frame_gen_stats().end_phase.load(), 1u);
    EXPECT_EQ(frame_gen_stats().flushed.load(), 1u);
    EXPECT_EQ(tick_at(base + 30000000), 0u);  // no plan
}

TEST_F(FrameGenPresentPath, NotPlannedCauses) {
    FrameGenStats& s = frame_gen_stats();
    // The dynamic-resolution hold in force.
    frame_gen_settings().hold_until_ns = ~0ull;
    frame_gen_settings().pending_hold_reason = "dynres stepped down";
    two_recorded_flips();
    EXPECT_EQ(s.not_planned.load(), 1u);
    EXPECT_EQ(s.np[2].load(), 1u);
    EXPECT_STREQ(s.last_hold.load(), "dynres stepped down");
    // The breaker holding wins over the hold.
    frame_gen_trip("queue backed up");
    EXPECT_EQ(s.trips_backed_up.load(), 1u);
    EXPECT_STREQ(s.last_trip.load(), "queue backed up");
    fill(0, 0);
    present(0, 256);
    present(0, 0);
    EXPECT_EQ(s.np[0].load(), 1u);
}

}  // namespace frame_gen_pacing_test
