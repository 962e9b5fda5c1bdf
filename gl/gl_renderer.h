// The OpenGL renderer's life: initialised on a window (1 when it can run,
// 0 otherwise, reporting why itself) and shut down at the end of the run.
#pragma once

struct HostWindow;

int gl_renderer_init(HostWindow* window);
void gl_renderer_shutdown();
// Post anti-aliasing (0 off, 1 fxaa, 2 fxaa_hq) and bloom for the present
// stage, and the post-processing preset, set before the initialisation.
void gl_set_post_aa(int mode, float bloom);
void gl_load_postfx_preset();
