// The guest clock as devices see it.
#pragma once

#include "kelvane/types.h"

// The current guest cycle (committed count + pending batch + external counter).
u64 clock_now();
// Brings every device up to the current guest cycle.
void clock_sync();
// Selects PAL (non-zero) or NTSC frame timing; 1 when the standard changed.
int clock_set_video_standard(int pal);
