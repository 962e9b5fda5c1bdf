// The VBlank period and the SPU sample event as the scheduler drives them.
// clock_set_video_standard is declared in core/clock/clock.h.
#pragma once

#include "kelvane/types.h"

u32 clock_cycles_to_vblank();
void clock_advance_vblank(u32 cycles);
// Raises VBlank and runs the frame work for every elapsed VBlank period.
void clock_vblank_check();
u32 clock_cycles_to_spu_sample();
void clock_spu_sample_event();
