// Native-wide surfaces: in native widescreen the game's drawing also goes to
// surfaces wider than VRAM, one per display buffer (at most four), keyed by
// the display's x position. Their middle is the 4:3 display, their sides the
// extra columns. Surfaces are (width x s) by (512 x s) at the internal scale s.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

constexpr int GL_WIDE_SURFACES = 4;

// Lookups (no surface is created): the framebuffer and colour texture of the
// surface whose key is `display_x`, 0 when there is none.
GLuint gl_wide_framebuffer_for_key(int display_x);
GLuint gl_wide_texture_for_key(int display_x);
// The surface index 0..3 of a framebuffer, -1 when it is none of the four.
int gl_wide_slot_of(GLuint framebuffer);
// The surface of index 0..3: its framebuffer (0 when free), texture, key,
// scale and depth-stencil renderbuffer.
struct GlWideSurfaceInfo {
    GLuint framebuffer, texture;
    s32 key, scale;
    GLuint renderbuffer;
};
GlWideSurfaceInfo gl_wide_surface_info(int slot);
int gl_wide_surface_width();  // native columns, 0 = off
int gl_wide_side_extension();
int gl_wide_window_on();
// The wide window's x offset and clip columns (0 each while it is off).
void gl_wide_window(int* x_offset, int* clip_left, int* clip_right_margin);
GLuint gl_selected_wide_framebuffer();
int gl_selected_wide_key();

// The surface for a key, made at the scale in effect when needed; 0 when the
// width is off, the GPU limit refuses the size (one line a width), all four
// are in use or the allocation fails: drawing then stays 4:3.
GLuint gl_wide_surface_for_key(int key);
// Every surface goes (the wide queue is drawn first).
void gl_free_wide_surfaces();
// Grows the dirty rectangle of surface 0..3 (-1: the selected one) by
// [x0, x1) x [y0, y1), clamped to the width and 512 rows.
void gl_wide_dirty_union(int slot, int x0, int y0, int x1, int y1);
// Grows the union of `surface` (one of the four framebuffers) by a batch's
// vertex positions (x, y first of each vertex) drawn at `x_offset` with the
// wide x stretch (scale 1: none; negative: edges only), with margins of 2
// before and 3 after; nothing while mask check is on.
void gl_wide_union_from_batch(GLuint surface, const float* vertices, int count, int floats_per_vertex, int x_offset,
                              float x_scale, float x_centre, int mask_check);
struct GlWideDirty {
    s32 x0, y0, x1, y1;  // exclusive ends; empty when x0 >= x1 or y0 >= y1
};
GlWideDirty gl_wide_dirty(int slot);

// Stencil restaging: where a surface's colour changed without its stencil
// (the present's centre copy, a scale switch), stencil bit 0 is rebuilt from
// the mask bits in alpha before the next mask-checked batch draws into it.
// Called at the start of both batch flushes.
void gl_wide_stencil_restage();
// Rebuilds stencil bit 0 over the dirty union of surface 0..3: the whole
// union, which then empties, or with `margins_only` its parts in the side
// margins, keeping the part over the centre pending.
void gl_wide_restage_region(int slot, int margins_only);
// Stencil bit 0 of a framebuffer of target_w x target_h pixels set from its
// alpha over [x, x + w) x [y, y + h), in tiles of at most 2048 x 2048.
void gl_stencil_from_alpha(GLuint framebuffer, int target_w, int target_h, int x, int y, int w, int h);
struct GlWideRestageStats {
    u64 restages = 0, area = 0, centres_kept = 0;
};
GlWideRestageStats gl_wide_restage_stats();

// One surface of the native-wide width at `scale`: colour cleared to
// transparent black, stencil 0; 1 on success, nothing left behind on failure.
int gl_alloc_wide_surface(int scale, GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer);
// A scale change: every surface is remade at the new scale with its picture
// carried over; a surface that cannot be remade goes.
void gl_wide_rescale(int old_scale, int new_scale);

// The backend slots 32 to 39.
void gl_set_wide_surface(int width, int side_extension);
void gl_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin);
u16* gl_select_wide_surface(int key);
void gl_release_wide_surface();
u16* gl_wide_fill_rows(int key, int y, int h, u16 colour);
u16* gl_wide_fill_margins(int key, int y, int h, u16 colour, int flags);
int gl_render_wide_display(u32* out, int pitch, int key, int y, int h);
int gl_wide_dump_full(u32* out, int capacity, int* width, int* height, int key);

struct GlWideStats {
    double ms = 0;  // time spent in the width, select and fill slots
    u64 width_calls = 0, select_calls = 0, fill_calls = 0;
    u64 allocations = 0;
};
GlWideStats gl_wide_stats();
// Forgets every surface and setting (the GL objects must be gone already, or
// the context with them).
void gl_wide_reset();
