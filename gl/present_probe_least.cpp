// Least form of the present compositor's probe: the software road counts no
// presents and marks no tiles. The compositor work replaces this file.
#include "gl/present_probe.h"

PresentProbeCounts present_probe_take() { return {}; }
bool present_rect_dirty(s32, s32, s32, s32) { return false; }
