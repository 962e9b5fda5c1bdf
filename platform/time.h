// Host time: a monotonic clock and sleeps.
#pragma once

#include "kelvane/types.h"

// Nanoseconds of a monotonic clock from an arbitrary origin; never goes back.
u64 psx_monotonic_ns();

// Milliseconds of the same clock.
u64 psx_host_ms();

// Sleeps for at least us microseconds (0 returns at once). Signals do not cut
// the sleep short.
void psx_sleep_us(u32 us);

// Sleeps for at least ms milliseconds (0 returns at once), at most 1000000 ms.
void psx_sleep_ms(u32 ms);
