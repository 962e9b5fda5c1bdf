// Host time on the monotonic clock.
#include "platform/time.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr u64 NS_PER_SECOND = 1000000000ull;
constexpr u32 SLEEP_MS_MAX = 1000000;

}  // namespace

u64 psx_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * NS_PER_SECOND + u64(ts.tv_nsec);
}

u64 psx_host_ms() { return psx_monotonic_ns() / 1000000ull; }

void psx_sleep_us(u32 us) {
    if (us == 0) return;
    // An absolute deadline, so a sleep resumed after a signal does not drift.
    const u64 deadline = psx_monotonic_ns() + u64(us) * 1000ull;
    timespec ts;
    ts.tv_sec = time_t(deadline / NS_PER_SECOND);
    ts.tv_nsec = long(deadline % NS_PER_SECOND);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void psx_sleep_ms(u32 ms) {
    if (ms == 0) return;
    psx_sleep_us((ms < SLEEP_MS_MAX ? ms : SLEEP_MS_MAX) * 1000u);
}
