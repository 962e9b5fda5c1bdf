// The OpenGL present compositor as the shell asks it.
#pragma once

// Suspends (1) or allows (0) temporal blending for the coming frames.
void present_set_blend_hold(int hold);
// Shows the last presented image again; 1 when one was shown, 0 when none
// is held.
int present_hold_last();
