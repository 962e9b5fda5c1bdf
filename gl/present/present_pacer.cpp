// The frame pacer: sleeps in whole milliseconds while two or more remain,
// one short of the deadline, then spins on the counter.
#include "gl/present/present_pacer.h"

#include "platform/host_window.h"
#include "platform/time.h"

#include <algorithm>

namespace {
// More than this many periods behind, the deadline starts again from now.
constexpr u64 kRebasePeriods = 12;
}  // namespace

unsigned present_sleep_ms(u64 now, u64 target, u64 frequency, u64 cap) {
    if (now >= target || frequency == 0) return 0;
    const u64 ms = std::min(target - now, cap) * 1000 / frequency;
    return ms < 2 ? 0 : static_cast<unsigned>(ms - 1);
}

void present_pacer_wait(PresentPacer* pacer, double period_ms) {
    if (!pacer) return;
    const u64 frequency = host_get_performance_frequency();
    const u64 period = static_cast<u64>(period_ms / 1000.0 * static_cast<double>(frequency));
    const u64 now = host_get_performance_counter();
    if (pacer->deadline == 0 || now >= pacer->deadline + kRebasePeriods * period) {
        pacer->deadline = now + period;
        return;
    }
    if (now >= pacer->deadline) {
        pacer->deadline += period;
        return;
    }
    if (frequency != 0) {
        for (u64 t = now; t < pacer->deadline; t = host_get_performance_counter()) {
            const unsigned ms = present_sleep_ms(t, pacer->deadline, frequency, period);
            if (ms == 0) break;
            psx_sleep_ms(ms);
        }
    }
    while (host_get_performance_counter() < pacer->deadline) {
    }
    pacer->deadline += period;
}
