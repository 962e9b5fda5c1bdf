// Least form of temporal blending as the compositor asks it: blending never
// runs, so the hold switch is kept and nothing else happens. The blending
// work replaces this file.
#include "gl/present.h"

namespace {
int g_hold = 0;
}

void present_set_blend_hold(int hold) { g_hold = hold != 0; }
int present_blend_allowed() { return 0; }
