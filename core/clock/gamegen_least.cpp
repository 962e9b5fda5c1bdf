// Least form of the VSync-poll acceleration: no routine is installed, so every
// compiled entry runs as compiled. The acceleration's own work replaces this.
#include "core/clock/vsync_hle.h"

extern "C" int vsync_hle_try(CpuContext*, u32) { return 0; }
