// Dynamic resolution: the GL rasterizer's internal scale lowered and raised
// while the game runs. A switch carries all of VRAM over through a native
// copy and the displayed picture and the drawing area at full detail.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

struct DynresStats {
    s32 level = 1;          // the scale in effect (the last requested one while the render thread owns it)
    s32 max_level = 0;      // 0 while dynamic resolution is off or GL is off
    s32 pending_level = 0;  // switched to at the next present
    s32 reserved = 0;
    u64 switches = 0, deferred = 0, refused = 0;
    u32 from_level = 0;
    s32 to_level = 0;
    // The last switch in ms: total, drain, native copy + rectangles + reseed,
    // rectangles back, native-wide surfaces.
    double total_ms = 0, drain_ms = 0, copy_ms = 0, rects_back_ms = 0, wide_ms = 0;
    s32 rects = 0;  // rectangles carried at full detail
    u64 surface_reallocs = 0, wide_reallocs = 0;
};

// Switches dynamic resolution on or off; answers the maximum level (the
// scale it was switched on at; 0 when it cannot be).
int set_dynamic_resolution(int on);
int dynres_max_level();
// Asks for a level (clamped to 1..maximum): 1 when it was sent to the render
// thread, else whether the switch to it was made.
int dynres_set_level(int level);
// Asks for a level without switching on the calling thread.
int dynres_queue_level(int level);
// Sends a level to the render thread: 1 when sent (or already sent), 0
// when the caller must switch itself.
int dynres_request_step(int level);
// The scale change, on the thread that owns the GL context: 1 when the scale
// is (now) `level`.
int dynres_switch_scale(int level);
// Carries out a pending level (at a present).
void dynres_run_pending();
int dynres_build_programs();
void dynres_stats(DynresStats* out);
// Presentation-cost counters that only grow: ticks in the blending present
// scheduler, in render passes, in blended presents and in buffer swaps, then
// the counts of blended presents and of swaps.
void dynres_cost_counters(u64 out[6]);
// Adds to one of the counters above.
void dynres_cost_add(int which, u64 amount);

// A VRAM surface at `scale` (RGBA8 colour, depth24-stencil8, cleared to
// depth 1 and stencil 0); 0 with nothing left behind when it cannot be made.
int dynres_alloc_surface(int scale, GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer);
// Surfaces a switch replaced are kept, one for each size and a few in all,
// for a later switch back to that size: on a software rasterizer making a
// large surface and touching its memory the first time costs more than a
// frame. `dynres_keep_surface` takes the three objects over (the oldest
// spare is deleted when there is no room). `dynres_take_or_alloc_surface`
// hands back a spare of exactly width x height, cleared as a new surface is
// (`gl_alloc_surface`), or else makes one, dropping the spares to try again
// when it cannot.
void dynres_keep_surface(int width, int height, GLuint texture, GLuint renderbuffer, GLuint framebuffer);
int dynres_take_or_alloc_surface(int width, int height, int clear_colour, GLuint* texture, GLuint* renderbuffer,
                                 GLuint* framebuffer);
// Remaps native pixels drawn at `old_scale` in `src` (from src_x, src_y) into
// the rectangle (x, y, w, h) of `dst` at `new_scale`: each native pixel keeps
// its own sub-pixels.
void dynres_rescale_copy(GLuint src, int src_x, int src_y, int old_scale, GLuint dst, int x, int y, int w, int h,
                         int new_scale);
// GL start: with dynamic resolution requested and a target above 1x, its
// programs are built and the start-up scale becomes the maximum level.
void dynres_gl_start();
// GL shutdown: the programs and the native scratch go, the state resets.
void dynres_release();
