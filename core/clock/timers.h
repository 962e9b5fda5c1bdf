// The root counters as the I/O dispatch and the scheduler see them.
#pragma once

#include "kelvane/types.h"

u32 timer_read(u32 address);
void timer_write(u32 address, u32 value);
u32 timer_cycles_to_event(u32 interrupt_mask);  // 0xFFFFFFFF: none
void timer_advance(u32 cycles);
void timer_reset();
