// Plain-pass planning as tables: which host presents become pass phases, how
// the budget and the cost tracker cut them, the image bracket of in-between
// presents, and the present path's small rules.
#include "framegen/pass_plan.h"
#include "platform/host_window.h"

#include "../shell/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pass_plan_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a phase in intervals into 1/65536 steps, rounding halves up: 0.2 is 13107.2 and gives
// 13107. The expected lists go through this so that they can be compared exactly with the
// planner's integers.
u32 q16(double phase) { return static_cast<u32>(std::floor(phase * 65536.0 + 0.5)); }

struct Planned {
    std::vector<u32> phases;
    u32 candidates = 0;
};
// Runs the planner into a buffer of 64 zeroed slots and then cuts the vector to the returned
// count, so comparing phases checks both the number of passes and their values. The call finishes
// writing before resize shortens the buffer.
Planned plan(const PassPlanInput& in) {
    Planned p;
    p.phases.assign(64, 0);
    p.phases.resize(pass_plan_phases(&in, p.phases.data(), &p.candidates));
    return p;
}

// 40 presents at 1000, 2000, ... 40000 inside an interval of 41000 ticks:
// present j (1-based) lies at phase j / 41.
PassPlanInput forty(double cost, double budget, u32 capacity) {
    // In order: the time of one present, the period between presents, the interval's start and
    // length, the cost of one pass, the budget and the capacity. A budget of -1 sets no limit and
    // leaves the cut to the capacity, whereas 0 pays for nothing.
    return PassPlanInput{1000.0, 1000.0, 0.0, 41000.0, cost, budget, capacity};
}
std::vector<u32> presents_at(std::initializer_list<int> ones_based) {
    std::vector<u32> v;
    for (int j : ones_based) v.push_back(q16(j / 41.0));
    return v;
}

TEST(PassPlanPhases, PicksEvenlySpreadPresentsThatTheBudgetPaysFor) {
    struct Case {
        const char* name;
        PassPlanInput in;
        std::vector<u32> want;
        // Presents found before the budget or a positive capacity thins them out, so a budget of 0
        // still expects 40. Rows whose input is refused, capacity 0 among them, expect 0.
        u32 candidates;
    };
    // With n picks from c candidates, pick i is the 0-based present (i + 0.5) * c / n, rounded
    // down. Budget 250 at cost 100 gives n = 2, so presents 10 and 30, which are 11 and 31 when
    // counted from 1. Capacity 3 of 4 gives 0.67, 2 and 3.33, so presents 0, 2 and 3 at phases
    // 0.2, 0.6 and 0.8. The single probing pass takes present 20, counted as 21.
    const Case cases[] = {
        // Capacity 16 of 40: the middle present of each of 16 equal parts
        // (0-based 2.5 j + 1.25, rounded down).
        {"capacity 16 of 40 candidates", forty(0.0, -1.0, 16),
         presents_at({2, 4, 7, 9, 12, 14, 17, 19, 22, 24, 27, 29, 32, 34, 37, 39}), 40},
        {"a budget of 2.5 pass costs pays for 2", forty(100.0, 250.0, 16), presents_at({11, 31}), 40},
        {"capacity above 16 still gives 16", forty(0.0, -1.0, 40),
         presents_at({2, 4, 7, 9, 12, 14, 17, 19, 22, 24, 27, 29, 32, 34, 37, 39}), 40},
        {"capacity 3 of 4", {1000.0, 1000.0, 0.0, 5000.0, 0.0, -1.0, 3}, {q16(0.2), q16(0.6), q16(0.8)}, 4},
        {"all fit", {1000.0, 1000.0, 0.0, 5000.0, 0.0, -1.0, 16}, {q16(0.2), q16(0.4), q16(0.6), q16(0.8)}, 4},
        {"unknown cost with a budget: one probing pass", forty(0.0, 5.0, 16), presents_at({21}), 40},
        {"no budget: nothing, the candidates still counted", forty(100.0, 0.0, 16), {}, 40},
        {"a budget below one pass", forty(100.0, 99.0, 16), {}, 40},
        // 1/128 into the interval is too early; the next present at 65/128 is taken.
        {"a present 1/128 in is not a candidate", {1000.0, 64000.0, 0.0, 128000.0, 0.0, -1.0, 16}, {33280}, 1},
        {"a present 1/64 in is", {2000.0, 64000.0, 0.0, 128000.0, 0.0, -1.0, 16}, {1024, 33792}, 2},
        // Presents before the interval move on by whole periods: 1000 -> 13000.
        {"an earlier present moves into the interval", {1000.0, 3000.0, 10000.0, 10000.0, 0.0, -1.0, 16},
         {q16(0.3), q16(0.6), q16(0.9)}, 3},
        {"a present at the start moves a period on", {10000.0, 3000.0, 10000.0, 10000.0, 0.0, -1.0, 16},
         {q16(0.3), q16(0.6), q16(0.9)}, 3},
        {"the next present after the interval", {20000.0, 3000.0, 10000.0, 10000.0, 0.0, -1.0, 16}, {}, 0},
        {"at most 64 candidates", {10.0, 10.0, 0.0, 100000.0, 0.0, 0.0, 16}, {}, 64},
        {"capacity 0", forty(0.0, -1.0, 0), {}, 0},
        {"no length", {1000.0, 1000.0, 0.0, 0.0, 0.0, -1.0, 16}, {}, 0},
        {"period not a number", {1000.0, kNaN, 0.0, 5000.0, 0.0, -1.0, 16}, {}, 0},
        {"infinite period", {1000.0, HUGE_VAL, 0.0, 5000.0, 0.0, -1.0, 16}, {}, 0},
        {"start not finite", {1000.0, 1000.0, HUGE_VAL, 5000.0, 0.0, -1.0, 16}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Planned p = plan(c.in);
        EXPECT_EQ(p.phases, c.want);
        EXPECT_EQ(p.candidates, c.candidates);
    }
    // Phases stay inside 1..65535 however close to the ends they fall.
    const PassPlanInput edge{65535.99, 1e9, 0.0, 65536.0, 0.0, -1.0, 16};
    // The present lies at 65535.99 steps, which would round to 65536 and so to the next interval's
    // start; the result is held at 65535.
    EXPECT_EQ(plan(edge).phases, std::vector<u32>{65535});
    // A null output array yields no passes even though the input itself is valid, and the
    // candidate pointer may be null in the same call.
    EXPECT_EQ(pass_plan_phases(&edge, nullptr, nullptr), 0u);
}

TEST(PassPlanPhases, BudgetIsAShareOfSpareAndPriorPassTime) {
    struct Case {
        const char* name;
        double spare, prior, length, fraction, want;
    };
    // The budget is the fraction, held to at most 1, times the sum of spare and prior, each raised
    // to at least 0, and the result is capped at the interval length. Thus 0.8 * 7000 = 5600 is
    // cut to 5000, and -600 with 400 gives 400 rather than a negative budget.
    const Case cases[] = {
        {"80 % of spare and prior", 600.0, 400.0, 5000.0, 0.8, 800.0},
        {"never above the interval", 7000.0, 0.0, 5000.0, 0.8, 5000.0},
        {"negative parts count as 0", -600.0, 400.0, 5000.0, 1.0, 400.0},
        {"a share above 1 is 1", 600.0, 0.0, 5000.0, 3.0, 600.0},
        {"no share", 600.0, 0.0, 5000.0, 0.0, 0.0},
        {"no interval", 600.0, 0.0, 0.0, 0.8, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(pass_budget_ticks(c.spare, c.prior, c.length, c.fraction), c.want) << c.name;

    struct Env {
        const char* value;  // null: unset
        int want;
    };
    // Accepted values run from 5 to 100. Anything outside falls back to the default of 80 instead
    // of the nearest limit, so 4 gives 80, not 5.
    const Env envs[] = {{nullptr, 80}, {"4", 80}, {"5", 5}, {"50", 50}, {"100", 100}, {"101", 80}, {"x", 80}, {"", 80}};
    for (const Env& e : envs) {
        ScopedEnv env;
        // A null row removes the variable, which is a different case from the empty string in the
        // last row; both end at the default.
        env.set("PSX_RENDER_PASS_BUDGET", e.value ? std::optional<std::string>(e.value) : std::nullopt);
        EXPECT_EQ(pass_budget_percent(), e.want) << (e.value ? e.value : "unset");
    }
}

TEST(PassCost, MedianOfThreeThenARunningAverage) {
    PassCostTracker t{};
    pass_cost_push(&t, 100.0, false);
    pass_cost_push(&t, -5.0, false);  // ignored
    pass_cost_push(&t, kNaN, false);  // ignored
    pass_cost_push(&t, 300.0, false);
    EXPECT_EQ(pass_cost_estimate(&t), 0.0);  // two samples: no estimate yet
    pass_cost_push(&t, 200.0, false);
    EXPECT_EQ(pass_cost_estimate(&t), 200.0);
    pass_cost_push(&t, 400.0, false);
    // From the fourth accepted sample on, the newest counts for a quarter: 100 + 150 = 250.
    EXPECT_EQ(pass_cost_estimate(&t), 0.25 * 400.0 + 0.75 * 200.0);
    pass_cost_clear(&t);
    EXPECT_EQ(pass_cost_estimate(&t), 0.0);
}

TEST(PassCost, PassesThatCreatedGlObjectsAreLeftOutEightInARow) {
    PassCostTracker t{};
    // The last argument marks a pass that created GL objects. Such samples are skipped because
    // setup time would inflate the cost, but only eight in a row, so a renderer that creates
    // objects in each pass still gets an estimate.
    for (int i = 0; i < 8; ++i) pass_cost_push(&t, 9000.0, true);
    EXPECT_EQ(t.count, 0u);
    pass_cost_push(&t, 500.0, true);  // the ninth is used
    EXPECT_EQ(t.count, 1u);
    // A used sample starts the count of left-out ones afresh.
    for (int i = 0; i < 8; ++i) pass_cost_push(&t, 9000.0, true);
    pass_cost_push(&t, 300.0, false);
    pass_cost_push(&t, 400.0, false);
    // The median of 500, 300 and 400. Had one of the later 9000s been let in, the first three
    // samples would have been 500, 9000 and 300, and the estimate would have ended at 475.
    EXPECT_EQ(pass_cost_estimate(&t), 400.0);
}

TEST(PassCost, ReprobesEveryThirtyPlansAndBacksOffWhileTheCostStays) {
    PassCostTracker t{};
    // Three equal samples make the median exactly the given cost, provided the tracker holds no
    // samples; a due re-probe has just emptied it.
    auto measure = [&](double cost) {
        for (int i = 0; i < 3; ++i) pass_cost_push(&t, cost, false);
    };
    // Plans counted until the re-probe is due.
    auto plans_to_reprobe = [&] {
        // Each call counts one plan, so asking also moves the tracker on. The bound of 2000 lies
        // above the longest wait of 960 and turns a re-probe that never comes due into a result of
        // 0 instead of an endless loop.
        for (int n = 1; n <= 2000; ++n)
            if (pass_cost_reprobe_due(&t)) return n;
        return 0;
    };
    EXPECT_FALSE(pass_cost_reprobe_due(&t));  // nothing measured yet
    measure(1000.0);
    EXPECT_EQ(plans_to_reprobe(), 30);
    EXPECT_EQ(pass_cost_estimate(&t), 0.0);  // the samples start over
    // The samples were just dropped, so there is no estimate to re-probe until three new ones
    // arrive.
    EXPECT_FALSE(pass_cost_reprobe_due(&t));
    // The cost did not fall by a quarter: each wait doubles, up to 960.
    const int waits[] = {60, 120, 240, 480, 960, 960};
    for (int want : waits) {
        measure(800.0);  // above 0.75 of the estimate the re-probe started from
        EXPECT_EQ(plans_to_reprobe(), want);
    }
    // 750 is above 0.75 x 800 = 600, so the wait stays at its cap of 960. Each re-probe compares
    // with the estimate just before it, not with the first one.
    measure(750.0);  // 0.75 x 1000 would do; the reference is now 800
    EXPECT_EQ(plans_to_reprobe(), 960);
    measure(450.0);  // at most 0.75 x 750: back to every 30
    EXPECT_EQ(plans_to_reprobe(), 30);
    // A pass measured between plans restarts the count.
    measure(300.0);  // at most 0.75 x 450: every 30
    // These 29 plans stop one short of the re-probe. Without the restart by the next sample, the
    // first plan after it would already be due.
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(pass_cost_reprobe_due(&t));
    pass_cost_push(&t, 450.0, false);
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(pass_cost_reprobe_due(&t));
    EXPECT_TRUE(pass_cost_reprobe_due(&t));
}

TEST(PassImageBracket, PicksTheImagesAroundThePhase) {
    const u32 third = 21845, two_thirds = 43691;
    // The tests pass a count of 3, so the trailing 0 is not an image.
    const u32 alphas[4] = {0, third, two_thirds, 0};
    // Image 1 to image 2 spans 21846 steps and the phase lies 10923 above image 1, so this is 0.5.
    const double mid = (32768.0 - third) / (two_thirds - third);
    struct Case {
        const char* name;
        double phase;
        int hold;
        int ok;
        u32 lo, hi;
        double fraction;
    };
    // The 1/256 is a share of the gap between the two images: 21846 / 256 is about 85.3 steps. A
    // phase 80 steps from an image therefore snaps to it, with lo equal to hi and fraction 0,
    // while 90 steps still blends.
    const Case cases[] = {
        {"before image 0", -0.5, 0, 1, 0, 0, 0.0},
        {"at image 0", 0.0, 0, 1, 0, 0, 0.0},
        {"between 1 and 2", 0.5, 0, 1, 1, 2, mid},
        {"hold shows the lower image", 0.5, 1, 1, 1, 1, 0.0},
        {"within 1/256 above image 1", (third + 80.0) / 65536.0, 0, 1, 1, 1, 0.0},
        {"just past 1/256 above image 1", (third + 90.0) / 65536.0, 0, 1, 1, 2, 90.0 / (two_thirds - third)},
        {"within 1/256 below image 2", (two_thirds - 80.0) / 65536.0, 0, 1, 2, 2, 0.0},
        {"past the last image", 1.5, 0, 1, 2, 2, 0.0},
        {"at 4 frames", 4.0, 0, 1, 2, 2, 0.0},
        {"past 4 frames", 4.5, 0, 0, 0, 0, 0.0},
        {"not a number", kNaN, 0, 0, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that no row expects, so an accepted call that leaves an output unwritten
        // fails.
        u32 lo = 99, hi = 99;
        double f = -1.0;
        ASSERT_EQ(pass_image_bracket(alphas, 3, c.phase, c.hold, &lo, &hi, &f), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
        EXPECT_NEAR(f, c.fraction, 1e-12);
    }
    u32 lo = 0, hi = 0;
    double f = 0.0;
    EXPECT_EQ(pass_image_bracket(nullptr, 3, 0.5, 0, &lo, &hi, &f), 0);
    EXPECT_EQ(pass_image_bracket(alphas, 0, 0.5, 0, &lo, &hi, &f), 0);
    // The unchecked form takes any phase; the checked one keeps the limit.
    EXPECT_EQ(pass_image_bracket_unchecked(alphas, 3, 4.5, &lo, &hi, &f), 1);
    EXPECT_EQ(lo, 2u);
    EXPECT_EQ(pass_image_bracket_checked(alphas, 3, 4.5, &lo, &hi, &f), 0);
    EXPECT_EQ(pass_image_bracket_checked(alphas, 3, 0.5, &lo, &hi, &f), 1);
    EXPECT_EQ(hi, 2u);
    // Two images at one phase: the later one brackets from below.
    const u32 same[4] = {0, 100, 100, 200};
    // The fraction is (150 - 100) / (200 - 100) = 0.5. Taking image 2 as the lower one keeps the
    // empty gap between images 1 and 2 out of the division.
    ASSERT_EQ(pass_image_bracket(same, 4, 150.0 / 65536.0, 0, &lo, &hi, &f), 1);
    EXPECT_EQ(lo, 2u);
    EXPECT_EQ(hi, 3u);
    EXPECT_DOUBLE_EQ(f, 0.5);
}

TEST(PresentHelpers, OldestSameDisplayAndSmoothing) {
    const u64 stamps[4] = {5, 1, 3, 3};
    struct Pick {
        u32 mask;
        int n, want;
    };
    // Among the entries below n whose mask bit is set, the lowest stamp wins, and the lower index
    // wins a tie. Mask 0b1101 offers stamps 5, 3 and 3 and gives index 2; with n = 2 only index 0
    // remains. Mask 0b1000 with n = 3 offers nothing and gives -1.
    const Pick picks[] = {{0, 4, -1}, {0b1101, 4, 2}, {0b1111, 4, 1}, {0b1100, 4, 2}, {0b1101, 2, 0}, {0b1000, 3, -1}};
    for (const Pick& p : picks) EXPECT_EQ(present_pick_oldest(p.mask, stamps, p.n), p.want) << p.mask << "/" << p.n;
    std::vector<u64> many(40, 9);
    many[31] = 1;
    many[35] = 0;  // past the 32 bits a mask holds
    // The mask offers entries 0 and 31, with stamps 9 and 1, so the top bit must work as an
    // ordinary choice.
    EXPECT_EQ(present_pick_oldest(0x80000001u, many.data(), 40), 31);
    EXPECT_EQ(present_pick_oldest(1, nullptr, 1), -1);

    struct Same {
        const char* name;
        int flip, x, y, wide, w, h, px, py, pwide, pw, ph, want;
    };
    // Without a flip the position has to match, and after a shown flip it has to differ, since the
    // picture then comes from the other buffer. The last three rows change only the wide flag, the
    // width or the height, and each alone is enough for a no.
    const Same sames[] = {
        {"same place, not flipped", 0, 0, 0, 0, 640, 480, 0, 0, 0, 640, 480, 1},
        {"moved, not flipped", 0, 0, 0, 0, 640, 480, 0, 240, 0, 640, 480, 0},
        {"moved after a shown flip", 1, 0, 0, 0, 640, 480, 0, 240, 0, 640, 480, 1},
        {"same place after a shown flip", 1, 0, 0, 0, 640, 480, 0, 0, 0, 640, 480, 0},
        {"other wide flag", 0, 0, 0, 1, 640, 480, 0, 0, 0, 640, 480, 0},
        {"other width", 0, 0, 0, 0, 640, 480, 0, 0, 0, 320, 480, 0},
        {"other height", 0, 0, 0, 0, 640, 480, 0, 0, 0, 640, 240, 0},
    };
    for (const Same& s : sames)
        EXPECT_EQ(present_same_display(s.flip, s.x, s.y, s.wide, s.w, s.h, s.px, s.py, s.pwide, s.pw, s.ph), s.want)
            << s.name;

    // With a previous value of 0 the new one is taken whole. After that a quarter of the new value
    // is mixed in: 0.75 * 8 + 0.25 * 4 = 7. Negative and NaN inputs leave the previous value as it
    // is.
    EXPECT_EQ(present_smooth_alpha(0.0, 8.0), 8.0);
    EXPECT_EQ(present_smooth_alpha(8.0, 4.0), 7.0);
    EXPECT_EQ(present_smooth_alpha(8.0, -1.0), 8.0);
    EXPECT_EQ(present_smooth_alpha(8.0, kNaN), 8.0);
}

// At namespace scope because the replacement clock functions below capture nothing and so cannot
// reach a test's locals.
u64 g_counter = 0, g_frequency = 0;
TEST(PresentHelpers, ClockIsTheCounterInNanoseconds) {
    // Starts from a copy of the SDL table, so only the two clock entries differ and the rest stay
    // filled in.
    HostWindowOps ops = *host_window_sdl_ops();
    ops.get_performance_counter = [] { return g_counter; };
    ops.get_performance_frequency = [] { return g_frequency; };
    host_window_set_ops(&ops);
    struct Case {
        // Whole nanoseconds, rounded down: a counter of 10 at 3 per second is 3333333333.
        // Multiplying 3 << 40 by 1000000000 first would pass 64 bits, although the result fits. A
        // frequency of 0 gives 0 instead of a division by zero.
        u64 counter, frequency, want;
    };
    // Large counters must not overflow the product.
    const Case cases[] = {{10, 3, 3333333333ull}, {1ull << 40, 1000000000ull, 1ull << 40},
                          {3ull << 40, 3000000ull, 1099511627776000ull}, {5, 0, 0}};
    for (const Case& c : cases) {
        g_counter = c.counter;
        g_frequency = c.frequency;
        EXPECT_EQ(frame_gen_clock_ns(), c.want) << c.counter << "/" << c.frequency;
    }
    // The installed table is a local of this test, so it is taken out before the function returns.
    // The loop uses EXPECT rather than ASSERT, so a failed row cannot return early and skip this.
    host_window_set_ops(nullptr);
}

}  // namespace
}  // namespace pass_plan_test
