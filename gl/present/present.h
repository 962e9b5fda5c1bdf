// The OpenGL present compositor as the shell asks it.
#pragma once

#include "kelvane/types.h"

// Suspends (1) or allows (0) temporal blending for the coming frames.
void present_set_blend_hold(int hold);
// Whether temporal blending may run now (drives the cadence when it does).
int present_blend_allowed();
// While blending may run: the rate frames are shown at (the blending rate
// when set, else the display refresh it was set for); 0 otherwise.
double present_blend_display_hz();
// Shows the last presented image again; 1 when one was shown, 0 when none
// is held.
int present_hold_last();

// The displayed VRAM area scaled into the window from the GL surfaces; 1
// when it presented. `fit` keeps the picture at 4:3.
int present_oversize(int x, int y, int w, int h, int bilinear, int fit);
// The native-wide picture; 0 when the wide surface could not present.
int present_oversize_wide(int x, int y, int h, int bilinear);
// A CPU image (0xAARRGGBB rows of `w` pixels) through the compositor.
void present(const u32* pixels, int w, int h, int bilinear, int fit);
// One black frame.
void present_blank();
// The present stage's movie filter and 24-bit flag.
void set_fmv_filter(int on);
void present_d24(int on);
// The driver's swap interval for the GL window (gl/gl_renderer.h).
void set_swap_interval(int interval);

// The VRAM mirror: pending CPU-side changes to the GL copy, and the GL copy
// back to the CPU.
void flush_cpu_uploads();
void sync_cpu();
