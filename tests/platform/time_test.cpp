#include "platform/time.h"

#include <gtest/gtest.h>

namespace {

TEST(HostTime, ClocksAgreeAndNeverGoBack) {
    u64 last = psx_monotonic_ns();
    for (int i = 0; i < 1000; ++i) {
        const u64 now = psx_monotonic_ns();
        ASSERT_GE(now, last);
        last = now;
    }
    const u64 ms = psx_host_ms();
    const u64 ns = psx_monotonic_ns();
    EXPECT_LE(ms, ns / 1000000);
    EXPECT_LE(ns / 1000000 - ms, 1000u);
}

// Sleeps last at least as long as asked; zero does not sleep.
TEST(HostTime, SleepsLastAtLeastTheRequestedTime) {
    u64 start = psx_monotonic_ns();
    psx_sleep_us(1500);
    EXPECT_GE(psx_monotonic_ns() - start, 1500000u);

    start = psx_monotonic_ns();
    psx_sleep_ms(3);
    EXPECT_GE(psx_monotonic_ns() - start, 3000000u);

    // Zero returns at once: a hundred zero sleeps of each kind stay far below
    // the 100 ms a hundred of even the shortest real millisecond sleeps take.
    start = psx_monotonic_ns();
    for (int i = 0; i < 100; ++i) {
        psx_sleep_us(0);
        psx_sleep_ms(0);
    }
    EXPECT_LT(psx_monotonic_ns() - start, 50000000u);
}

}  // namespace
