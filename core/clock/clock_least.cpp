// Least form of the guest clock; the machine core replaces this file.
#include "core/clock/clock.h"

u64 clock_now() { return 0; }
void clock_sync() {}
int clock_set_video_standard(int) { return 0; }
