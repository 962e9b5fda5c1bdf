// Least form of the root counters: stopped counters. The run loop's device
// work replaces this file.
#include "core/clock/timers.h"

u32 timer_read(u32) { return 0; }
void timer_write(u32, u32) {}
u32 timer_cycles_to_event(u32) { return 0xFFFFFFFFu; }
void timer_advance(u32) {}
void timer_reset() {}
