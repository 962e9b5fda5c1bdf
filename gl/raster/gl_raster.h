// The GL rasterizer's batches and primitive paths (used by the direct
// backend's drawing operations).
#pragma once

#include "kelvane/types.h"

// gpos and gcol: the primitive's whole-pixel vertices and 15-bit colours for
// the programs' own colour stepping (gpos[3] the kind, 0 for none).
struct GlFlatVertex {
    float x, y, r, g, b, a;
    float gpos[4], gcol[3];
};
static_assert(sizeof(GlFlatVertex) == 52);

struct GlTexVertex {
    float x, y;        // a_pos
    float u, v;        // a_uv
    float r, g, b, a;  // a_col
    float tpage_x, tpage_y;
    float clut_x, clut_y;
    float depth;
    float raw;
    float limits[4];
    float semi;
    float q;
    float twin;
    float hd_source[4];
    float hd_mode;
    float filter;
    float gpos[4], gcol[3];
};
static_assert(sizeof(GlTexVertex) == 136);

struct GlRasterStats {
    u64 flat_flushes = 0;
    u64 textured_flushes = 0;
    u64 textured_triangles = 0;
    u64 packs = 0;
    u64 primitives_noted = 0;  // every primitive the mirror noted
    u64 textured_draw_calls = 0;  // colour draws of directly flushed textured batches
    u64 filtered_flushes = 0;     // textured batches drawn with the filters program
};
const GlRasterStats& gl_raster_stats();

struct GlRouteTarget;
// Draws the flat batch into one surface only (the full-width rectangle's
// native-wide fill).
void gl_flush_flat_batch_into(const GlRouteTarget& target);

// The colour passes of a textured draw (vertices and program bound) by
// blend code: -1 opaque, 0..3 explicit modes (opaque texels, then
// semi-transparent ones), 4 one dual-source pass; then the glow-mask passes.
// `primary` is 0 when the batch is drawn again into another surface.
void gl_textured_passes(int count, int code, int mask_set, int mask_check, int primary, int flag_3d);

// Depth state around a batch's colour passes by depth mode (0 none, 1
// depth-tested colour, 2 depth only); the finish draws the depth pass of mode
// 1 with the batch's `count` vertices still bound.
void gl_depth_setup(int depth_mode, int textured);
// The blend and stencil state of a flat draw in blend `mode` (-1 opaque,
// 0..3) with the mask flags, put back after the glow-mask passes.
void gl_restore_draw_state(int mode, int mask_set, int mask_check);
void gl_depth_finish(int depth_mode, int textured, int count);

int gl_raster_init();
// Pushes the rasterizer settings kept as uniforms (dithering, anisotropy)
// to both drawing programs.
void gl_raster_apply_settings();
// Clears the depth buffer over the draw area (widened by 1024 columns each
// side) with a depth-only quad through the flat batch.
void gl_depth_clear_quad();
// Drops what the batches hold without drawing it.
void gl_discard_batches();
void gl_raster_release();
// The renderer's dithering setting (the game's dither bit still decides).
extern int gl_dithering_setting;

// How a textured primitive's blending joins the textured batch: the batch's
// blend key (-1 opaque; the mode itself where it needs explicit passes, with
// mask checking on or for the subtracting mode 2; else 4, one dual-source
// pass shared by modes 0, 1 and 3) and whether it is drawn on its own
// (semi-transparent and not batchable: the passes of one draw would
// otherwise overlap out of order).
struct GlBlendRoute {
    s32 key;
    s32 own_draw;
};
GlBlendRoute gl_blend_route(int mode, int mask_check, int batchable);
// The textured path's route (forwards to gl_blend_route).
GlBlendRoute gl_blend_route_textured(int mode, int mask_check, int batchable);
// The shared key {4, 0} for modes other than 2 without mask checking, else
// gl_blend_route.
GlBlendRoute gl_blend_route_default(int mode, int mask_check, int batchable);

// Untextured primitive: primitive 4 triangles, 1 lines; count 3 or 2;
// colours 15-bit (gl_polygon_core) or 24-bit 0xBBGGRR (rgb).
int gl_polygon_core(int primitive, const int* xs, const int* ys, const u16* colours, int count, int blend);
inline int gl_draw_polygon(int primitive, const int* xs, const int* ys, const u16* colours, int count, int blend) {
    return gl_polygon_core(primitive, xs, ys, colours, count, blend);
}
int gl_draw_polygon_rgb(int primitive, const int* xs, const int* ys, const u32* rgb, const u16* colours, int count,
                        int blend);
// One textured triangle into the textured batch; colours 0xBBGGRR, limits
// {u min, v min, u max, v max}.
void gl_queue_textured_triangle(const float* xs, const float* ys, const float* us, const float* vs,
                                const u32* colours, u16 texpage, int clut_x, int clut_y, int raw, int blend,
                                const s32 limits[4]);
inline void gl_draw_pgxp_triangle(const float* xs, const float* ys, const float* us, const float* vs,
                                  const u32* colours, u16 texpage, int clut_x, int clut_y, int raw, int blend,
                                  const s32 limits[4]) {
    gl_queue_textured_triangle(xs, ys, us, vs, colours, texpage, clut_x, clut_y, raw, blend, limits);
}
void gl_split_sprite(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x, u16 clut_y,
                     u16 texpage, int blend);
void gl_note_primitive_bounds(const float* xs, const float* ys, int n);
inline void gl_note_primitive(const float* xs, const float* ys, int n) { gl_note_primitive_bounds(xs, ys, n); }
// Packs the drawn pixels not yet packed into the 16-bit VRAM texture.
void gl_flush_dirty_union();
// Packs before a draw samples pixels not yet packed; the page and the CLUT
// wrap at the VRAM edges like the texel fetch does (page_x -1: CLUT only).
void gl_texture_read_check(int page_x, int page_y, int depth, int clut_x, int clut_y);
// The same for the texels [u0, u1] x [v0, v1] of the page only (page
// coordinates), the part a primitive without a texture window samples.
void gl_texture_read_check_texels(int page_x, int page_y, int depth, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y);
