// The present schedule and the hold cadence on counter ticks: the rates it
// takes, the weights of the presents inside one guest frame, the due check
// and the deadline, and the fractions of the cadence.
#include "gl/present/present_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace present_schedule_test {
namespace {

constexpr u64 kFreq = 1000000;  // one tick a microsecond

TEST(PresentSchedule, RatesItTakesAndRefuses) {
    struct Case {
        const char* name;
        double guest, host;
        u64 frequency;
        int valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"guest 60 on host 144", 60.0, 144.0, kFreq, 1},
        {"guest 60 on host 60", 60.0, 60.0, kFreq, 1},
        {"guest 60 on host 50", 60.0, 50.0, kFreq, 0},
        {"guest below 1", 0.5, 144.0, kFreq, 0},
        {"host above 1000", 60.0, 1200.0, kFreq, 0},
        {"guest not a number", nan, 144.0, kFreq, 0},
        {"host infinite", 60.0, std::numeric_limits<double>::infinity(), kFreq, 0},
        {"no counter", 60.0, 144.0, 0, 0},
        {"periods under a tick", 60.0, 144.0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentSchedule s{};
        s.frame_due = 123.0;  // an invalid update resets whatever was there
        EXPECT_EQ(present_schedule_update_ex(&s, 5000, c.frequency, c.guest, c.host, 0.0, 1.0), c.valid);
        if (!c.valid) {
            EXPECT_EQ(s.frame_due, 0.0);
            EXPECT_EQ(s.host_period, 0.0);
            u64 t = 0;
            float a = 0.0f;
            EXPECT_EQ(present_schedule_next(&s, 5000, &t, &a), 0);
            EXPECT_EQ(present_schedule_deadline(&s), 0u);
        }
    }
    EXPECT_EQ(present_schedule_update_ex(nullptr, 0, kFreq, 60.0, 144.0, 0.0, 1.0), 0);
}

TEST(PresentSchedule, WeightsRiseThroughOneGuestFrameAndStopAtItsEnd) {
    // Guest 60 Hz, host 144 Hz from t = 1000: the frame runs 1000..17666.67,
    // presents at every 6944.44 ticks after the start.
    PresentSchedule s{};
    ASSERT_EQ(present_schedule_update_ex(&s, 1000, kFreq, 60.0, 144.0, 0.2, 0.8), 1);
    const double g = 1e6 / 60.0, h = 1e6 / 144.0;
    std::vector<float> alphas;
    u64 t = 0;
    float a = 0.0f;
    while (present_schedule_next(&s, 1000, &t, &a)) {
        const double when = 1000.0 + h * static_cast<double>(alphas.size() + 1);
        EXPECT_EQ(t, static_cast<u64>(when + 0.5));
        EXPECT_NEAR(a, 0.2 + 0.6 * (when - 1000.0) / g, 1e-6);
        alphas.push_back(a);
        ASSERT_LT(alphas.size(), 10u);
    }
    ASSERT_EQ(alphas.size(), 2u);  // 1000 + 3h lies past the end by more than half a tick
    EXPECT_LT(alphas[0], alphas[1]);
    EXPECT_EQ(present_schedule_deadline(&s), static_cast<u64>(1000.0 + g + 0.5));

    // The next frame starts where this one ended; its first present keeps
    // the host rhythm.
    ASSERT_EQ(present_schedule_update_ex(&s, 17700, kFreq, 60.0, 144.0, 0.0, 1.0), 1);
    EXPECT_DOUBLE_EQ(s.frame_start, 1000.0 + g);
    ASSERT_EQ(present_schedule_next(&s, 17700, &t, &a), 1);
    EXPECT_EQ(t, static_cast<u64>(1000.0 + 3 * h + 0.5));
    EXPECT_NEAR(a, (3 * h - g) / g, 1e-6);
}

TEST(PresentSchedule, LateStartsAndTheDueCheck) {
    PresentSchedule s{};
    ASSERT_EQ(present_schedule_update(&s, 1000, kFreq, 60.0, 144.0), 1);
    // More than four guest periods late: a fresh start at now.
    ASSERT_EQ(present_schedule_update(&s, 1000000, kFreq, 60.0, 144.0), 1);
    EXPECT_DOUBLE_EQ(s.frame_start, 1000000.0);
    EXPECT_DOUBLE_EQ(s.next_present, 1000000.0 + 1e6 / 144.0);
    // Due only at or after the next present, and not past the limit.
    u64 t = 0;
    const double np = s.next_present;
    EXPECT_EQ(present_schedule_due(&s, 1000000, 2e6, &t), 0);
    EXPECT_EQ(present_schedule_due(&s, static_cast<u64>(np) + 1, np - 1.0, &t), 0);
    ASSERT_EQ(present_schedule_due(&s, static_cast<u64>(np) + 1, 2e6, &t), 1);
    EXPECT_EQ(t, static_cast<u64>(np + 0.5));
    present_schedule_advance(&s);
    EXPECT_DOUBLE_EQ(s.next_present, np + 1e6 / 144.0);
    // Three periods behind: skipped to the last one not after now.
    ASSERT_EQ(present_schedule_due(&s, static_cast<u64>(np + 4 * 1e6 / 144.0) + 1, 2e6, &t), 1);
    EXPECT_NEAR(s.next_present, np + 4 * 1e6 / 144.0, 1e-6);
}

TEST(PresentCadence, FractionsFollowThePresentsOfThePreviousFrame) {
    PresentCadence c;
    present_cadence_reset(&c);
    double f0 = -1, f1 = -1;
    EXPECT_EQ(present_cadence_step(&c, 1, &f0, &f1), 0u);  // the first frame only starts the count
    EXPECT_EQ(c.per_frame, 1u);
    present_cadence_step(&c, 0, &f0, &f1);
    present_cadence_step(&c, 0, &f0, &f1);
    // Three presents on the previous frame: thirds.
    const double thirds[3][2] = {{0.0, 1.0 / 3}, {1.0 / 3, 2.0 / 3}, {2.0 / 3, 1.0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(present_cadence_step(&c, i == 0, &f0, &f1), static_cast<unsigned>(i));
        EXPECT_DOUBLE_EQ(f0, thirds[i][0]);
        EXPECT_DOUBLE_EQ(f1, thirds[i][1]);
    }
    EXPECT_EQ(c.per_frame, 3u);
    for (int i = 0; i < 3; ++i) present_cadence_step(&c, 0, &f0, &f1);  // six in all
    present_cadence_step(&c, 1, &f0, &f1);
    EXPECT_EQ(c.per_frame, 4u);
    EXPECT_DOUBLE_EQ(f1, 0.25);
    // Repeats past the per-frame count stay clamped at the frame's end.
    for (int i = 0; i < 5; ++i) present_cadence_step(&c, 0, &f0, &f1);
    EXPECT_DOUBLE_EQ(f0, 1.0);
    EXPECT_DOUBLE_EQ(f1, 1.0);
    EXPECT_EQ(present_cadence_step(nullptr, 1, &f0, &f1), 0u);
    EXPECT_DOUBLE_EQ(f0, 0.0);
    EXPECT_DOUBLE_EQ(f1, 1.0);
}

TEST(PresentCadence, RectChangedTable) {
    EXPECT_EQ(present_rect_changed(0, 0, 0, 5, 6, 5, 6), 0);
    EXPECT_EQ(present_rect_changed(1, 0, 0, 5, 6, 5, 6), 1);
    EXPECT_EQ(present_rect_changed(0, 1, 0, 5, 6, 5, 6), 1);
    EXPECT_EQ(present_rect_changed(0, 0, 1, 5, 6, 5, 6), 1);
    EXPECT_EQ(present_rect_changed(0, 0, 0, 4, 6, 5, 6), 1);
    EXPECT_EQ(present_rect_changed(0, 0, 0, 5, 7, 5, 6), 1);
}

}  // namespace
}  // namespace present_schedule_test
