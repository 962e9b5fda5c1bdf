// The OpenGL renderer's per-frame services as the frame hook, the frame step
// and the shell's service interface ask them: the render and present
// threads, the present stage's display settings, the VRAM restage after a
// load, and the dynamic-resolution level switch with its statistics.
#pragma once

#include "gl/dynres/dynres.h"
#include "kelvane/types.h"

// The render thread: started on the first frame (1 when it runs), closed
// every frame (leaves or re-enters threaded mode by eligibility).
int render_thread_start(int frames_in_flight);
void render_thread_frame_end();
// The present thread's request and slot count, given before the start.
void present_thread_configure(bool requested, int slots);

// Present-stage settings.
int set_display_aspect(int num, int den);
void set_interpolation_blend(int mode);
int set_scanlines(int on, float strength);
// A native-wide aspect narrowed to what the GPU's size limit holds for the
// base width: 1 with the narrowed ratio written, 0 when it fits as it is.
int gl_hires_window_aspect(int base_width, int* num, int* den);
// After a snapshot load: the GPU-side VRAM copies and the present cache.
// 1 when the CPU copy of VRAM is the authority (HD texture mode).
int restage_vram_after_savestate();
// CPU-authoritative dual raster (0/1): the software rasterizer draws the CPU
// copy beside GL, so the CPU copy is never read back from the GPU; turning
// it on forgets what was waiting to be read back. Returns the stored flag.
int set_cpu_auth_dual(int on);
int gl_cpu_authoritative();
void invalidate_present();
void present_probe_reset();

// Dynamic resolution: the level switch and its statistics (gl/dynres/dynres.h).
