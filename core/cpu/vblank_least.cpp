// Least form of the VBlank and SPU sample events: no events. The run loop's
// VBlank work replaces this file.
#include "core/clock/clock.h"
#include "core/cpu/vblank.h"

u32 clock_cycles_to_vblank() { return 0xFFFFFFFFu; }
void clock_advance_vblank(u32) {}
void clock_vblank_check() {}
u32 clock_cycles_to_spu_sample() { return 0xFFFFFFFFu; }
void clock_spu_sample_event() {}
int clock_set_video_standard(int) { return 0; }
