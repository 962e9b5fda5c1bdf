// The frame pacer against a scripted performance counter: where it starts,
// how it catches up when the emulation falls behind, and the sleep estimate.
#include "gl/present/present_pacer.h"

#include "platform/host_window_double.h"

#include <gtest/gtest.h>

namespace present_pacer_test {
namespace {

// 1 MHz counter: one tick per microsecond.
constexpr double kPeriodMs = 16.683;
constexpr u64 kPeriod = 16683;  // 16.683 ms in ticks, truncated

TEST(PresentPacer, FirstCallReturnsAtOnceOnePeriodAhead) {
    HostWindowDoubleScope host;
    host->performance_counter = 5000000;
    PresentPacer pacer;
    present_pacer_wait(&pacer, kPeriodMs);
    EXPECT_EQ(pacer.deadline, 5000000 + kPeriod);
    EXPECT_EQ(host->performance_counter, 5000000u);  // no time passed: no wait
}

TEST(PresentPacer, LateCallsCatchUpOnePeriodOrReBaseOnNow) {
    struct Case {
        const char* name;
        u64 late_periods;
        u64 expected_deadline_offset;  // from the old deadline
    };
    // Less than twelve periods late: the deadline moves one period, lost
    // time is caught up a period per call. Twelve or more: a new start from
    // now.
    const Case cases[] = {
        {"at the deadline", 0, kPeriod},
        {"3 periods late", 3, kPeriod},
        {"11 periods late", 11, kPeriod},
        {"12 periods late", 12, 12 * kPeriod + kPeriod},
        {"13 periods late", 13, 13 * kPeriod + kPeriod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostWindowDoubleScope host;
        const u64 deadline = 1000000;
        PresentPacer pacer{deadline};
        host->performance_counter = deadline + c.late_periods * kPeriod;
        present_pacer_wait(&pacer, kPeriodMs);
        EXPECT_EQ(pacer.deadline, deadline + c.expected_deadline_offset);
        EXPECT_EQ(host->performance_counter, deadline + c.late_periods * kPeriod);
        EXPECT_TRUE(host->delays.empty());
    }
}

TEST(PresentPacer, SleepEstimateLeavesTheLastMillisecondToTheSpin) {
    struct Case {
        u64 now, target, frequency, cap;
        unsigned ms;
    };
    const Case cases[] = {
        {0, 1500, 1000000, 100000, 0},    // 1.5 ms left
        {0, 10000, 1000000, 100000, 9},   // 10 ms left
        {0, 10000, 1000000, 5000, 4},     // capped at 5 ms
        {20000, 10000, 1000000, 100000, 0},  // past the target
        {0, 10000, 0, 100000, 0},         // no counter frequency
    };
    for (const Case& c : cases)
        EXPECT_EQ(present_sleep_ms(c.now, c.target, c.frequency, c.cap), c.ms)
            << c.now << " -> " << c.target << " at " << c.frequency << " cap " << c.cap;
}

}  // namespace
}  // namespace present_pacer_test
