// Least form of temporal blending as the compositor asks it: blending never
// runs, so the hold switch is kept, no frame is taken into a history and
// nothing is captured or presented in between. The blending work replaces
// this file.
#include "gl/present.h"
#include "gl/present_stage.h"

namespace {
int g_hold = 0;
}

void present_set_blend_hold(int hold) { g_hold = hold != 0; }
int present_blend_allowed() { return 0; }
int present_blend_frame(GLuint, int, int, int, int, int, int, int, int, int, int) { return 0; }
void present_blend_capture(GLuint, int, int, int, int, int, int) {}
void present_cadence_capture() {}
void present_blend_reset() {}
