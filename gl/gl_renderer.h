// The OpenGL renderer as the start-up drives it: the present-stage settings
// made before the initialisation, the initialisation on a window (1 when it
// can run, 0 otherwise, reporting why itself), the bezel, dynamic
// resolution, temporal blending, and the shutdown at the end of the run.
#pragma once

#include "kelvane/types.h"

struct HostWindow;

int gl_renderer_init(HostWindow* window);
void gl_renderer_shutdown();
// The driver's swap interval for the GL window (-1 adaptive; refused
// adaptive becomes 1), and the interval in effect (-2 when unknown).
void set_swap_interval(int interval);
int get_swap_interval();
// Post anti-aliasing: 0 off, 1 fxaa, 2 fxaa_hq.
int post_aa(int mode);
// Bloom strength (0..2) and the post-processing preset file ("" for none).
int set_bloom(float strength);
int post_shader(const char* path);
// The bezel artwork (RGBA); null pixels switch it off.
int set_bezel(const u8* rgba, int width, int height);
// Dynamic resolution on or off.
int set_dynamic_resolution(int enable);
// Temporal blending: on/off, the host refresh, the presentation rate (0:
// follow the display), the guest rate and the blend mode; the blending source.
int set_interpolation(int enable, double host_hz, double rate, double guest_hz, int mode);
void set_interpolation_source(int source);
