// The frame pacer: the emulation thread's wait for the next frame deadline,
// in performance-counter ticks. Free of GL; one pacer belongs to one thread.
#pragma once

#include "kelvane/types.h"

// The next deadline in counter ticks; 0 = not started.
struct PresentPacer {
    u64 deadline = 0;
};

// Waits until the pacer's deadline and moves it one period on. The first
// call, and a call more than twelve periods late, start again from now
// without waiting; a call up to twelve periods late moves the deadline one
// period without waiting, so lost time is caught up a period per call.
void present_pacer_wait(PresentPacer* pacer, double period_ms);

// Milliseconds worth sleeping before `target`: the time left (at most `cap`
// ticks) less one ms, 0 when under two ms remain or the frequency is 0.
unsigned present_sleep_ms(u64 now, u64 target, u64 frequency, u64 cap);
